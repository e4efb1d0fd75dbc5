// The browser side of signing in: the login page, the two steps of the
// OpenID Connect redirect, the error page, and the session routes.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "core/time.h"
#include "httpapi/frame.h"
#include "httpapi/handler_line.h"
#include "httpapi/server.h"
#include "persistence/conventions.h"
#include "tenant/scope.h"

namespace httpapi {

namespace {

// Renders the sign-in and error pages and carries a browser through an OpenID Connect login. The
// login page's form posts return_to to /auth/login; login then makes a random binding value, hands
// it to auth_ and to the browser as a cookie, and redirects to the provider. When the browser
// comes back, callback gives that cookie, the state and the code to auth_, and only an admitted
// session is put into known_ and set as the session cookie. logout undoes both. auth_ may be null,
// so the handlers that use it test it first.
struct authCopyRecord {
  // These are views, not copies: the text must outlive the record. Both tables below use string
  // literals, which last as long as the program.
  std::string_view lang, title, brand, heading, button, notice;
};

constexpr authCopyRecord kEnglish{
    "en-US",
    "Sign in · Zuzo App Backup",
    "Zuzo App Backup",
    "Protect application data after you sign in.",
    "Continue with Vorrel OIDC",
    "Your previous session did not match this application instance and was cleared. Authorize again with the Vorrel "
    "account that owns this instance.",
};

constexpr authCopyRecord kChinese{
    "zh-CN",
    "登录 · 祖佐应用备份",
    "祖佐应用备份",
    "登录后开始保护应用数据",
    "使用沃瑞尔 OIDC 登录",
    "上一段会话与当前沃瑞尔账号不一致，已安全退出。请重新登录。",
};

// Only the start of the header counts, not its weights: "en-GB,zh;q=0.9" gives English, while
// "zh-CN,en" or a missing header gives Chinese.
authCopyRecord authCopy(const Request& r, std::string_view reason) {
  std::string lang = r.Header("Accept-Language");
  std::transform(lang.begin(), lang.end(), lang.begin(), [](unsigned char c) { return std::tolower(c); });
  authCopyRecord copy = lang.rfind("en", 0) == 0 ? kEnglish : kChinese;
  // Both tables always carry the notice, so it is emptied here for every other reason; noticeBlock
  // then leaves the whole block out.
  if (reason != "identity_mismatch") copy.notice = {};
  return copy;
}

// The nine fixed pieces of the login page; the eight values go between them.
constexpr std::string_view kPage[9] = {
    R"(<!doctype html>
<html lang=")",
    R"(">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light">
<title>)",
    R"(</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f4f6fa;color:#1c2433;font-family:system-ui,-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif}
main{width:100%;max-width:420px;margin:24px;display:flex;flex-direction:column;gap:20px}
.intro{display:flex;flex-direction:column;gap:12px}
.brand{display:flex;align-items:center;gap:12px;font-weight:600;font-size:16px}
.brand img{width:40px;height:40px;border-radius:10px}
h1{margin:0;font-size:24px;line-height:1.3}
.card{background:#fff;border:1px solid #dde2ec;border-radius:12px;padding:24px;display:flex;flex-direction:column;gap:16px}
.notice{display:flex;gap:10px;align-items:flex-start;background:#fff7e6;border:1px solid #f5c26b;border-radius:8px;padding:12px;color:#7a4b00}
.notice-mark{flex:none;width:20px;height:20px;border-radius:50%;background:#f0a020;color:#fff;font-weight:700;display:flex;align-items:center;justify-content:center;font-size:13px}
.notice p{margin:0;font-size:14px;line-height:1.5}
form{margin:0}
button{width:100%;padding:12px 16px;border:0;border-radius:8px;background:#1d3f8f;color:#fff;font-size:16px;font-weight:600;cursor:pointer}
button:hover{background:#16306d}
@media (max-width:520px){main{margin:16px}}
</style>
</head>
<body>
<main>
<section class="intro" aria-labelledby="login-heading">
<div class="brand"><img src="/assets/vrl-icon.png" alt=""><span>)",
    R"(</span></div>
<h1 id="login-heading">)",
    R"(</h1>
</section>
<section class="card" aria-label=")",
    R"(">
)",
    R"(<form method="post" action="/auth/login">
<input type="hidden" name="return_to" value=")",
    R"(">
<button type="submit">)",
    R"(</button>
</form>
</section>
</main>
</body>
</html>
)",
};

// Returns finished markup, so the caller must not escape it again. An empty notice yields nothing,
// not an empty box.
std::string noticeBlock(std::string_view notice) {
  if (notice.empty()) return {};
  return "<div class=\"notice\"><span class=\"notice-mark\">!</span><p>" + templateEscape(notice) + "</p></div>\n";
}

}  // namespace

// The order of values must follow the gaps in kPage: language, title, brand, heading, card label,
// notice, return_to, button. The button text appears twice because it also labels the card.
void Server::renderLoginPage(Response& w, const Request& r, std::string_view reason, std::string_view returnTo) {
  authCopyRecord copy = authCopy(r, reason);
  // The page depends on the language header and the query, so a stored copy could show the wrong
  // text or notice.
  setHeader(w, "Cache-Control", "no-store");
  w.status = 200;
  // The notice block is markup of its own, its text escaped inside it.
  std::string values[8] = {templateEscape(copy.lang),   templateEscape(copy.title),   templateEscape(copy.brand),
                           templateEscape(copy.heading), templateEscape(copy.button), noticeBlock(copy.notice),
                           templateEscape(returnTo),     templateEscape(copy.button)};
  std::string page;
  for (int i = 0; i < 8; ++i) {
    page += kPage[i];
    page += values[i];
  }
  // Nine pieces enclose eight values; the loop ends after the last value, and this adds the
  // closing piece.
  page += kPage[8];
  w.SetContent(std::move(page), "text/html; charset=utf-8");
}

// Both texts are escaped here, so callers pass them raw; authError relies on this for a code taken
// from the query.
void Server::renderAuthError(Response& w, int status, std::string_view code, std::string_view message) {
  w.status = status;
  std::string body = "<!doctype html><title>登录失败</title><p>" + templateEscape(message) + "：" +
                     templateEscape(code) + "</p><a href=\"/auth/login\">重新登录</a>";
  w.SetContent(std::move(body), "text/html; charset=utf-8");
}

void Server::loginPage(Response& w, const Request& r) {
  // Without auth_ no session can be checked, but the page is still shown; submitting its form then
  // gets the 503 from login.
  if (auth_) {
    if (auto s = checkedSession(r)) {
      redirect(w, "/", 303);
      return;
    }
  }
  std::string reason = r.Query("reason");
  std::string returnTo = r.Query("return_to");
  if (returnTo.empty() || returnTo[0] != '/' || returnTo.rfind("//", 0) == 0) returnTo = "/";
  renderLoginPage(w, r, reason, returnTo);
}

void Server::login(Response& w, const Request& r) {
  // The query and a form-encoded body; a body value wins over a query value
  // of the same name.
  std::string returnTo;
  // Kept apart from returnTo so that an empty return_to in the body still counts as given and the
  // query is not consulted.
  bool found = false;
  // A prefix match, so that parameters such as "; charset=utf-8" may follow the type.
  bool formBody = r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
  // A body past the form's limit was not read: the form cannot be parsed.
  if (r.bodyTooLarge || !auth::wellFormedEscapes(r.query) || (formBody && !auth::wellFormedEscapes(r.body))) {
    renderAuthError(w, 400, "OIDC_LOGIN_INVALID", "登录请求无效");
    return;
  }
  if (formBody) {
    for (auto& [name, value] : parseForm(r.body)) {
      if (name == "return_to") {
        returnTo = std::move(value);
        found = true;
        // The first return_to in the body wins; later duplicates are ignored.
        break;
      }
    }
  }
  if (!found) returnTo = r.Query("return_to");
  if (!auth_) {
    renderAuthError(w, 503, "OIDC_LOGIN_UNAVAILABLE", "OIDC 登录服务暂不可用");
    return;
  }
  // Ties the login to this browser: the same value goes to startLogin and into the cookie that
  // callback reads back.
  auto binding = auth::randomValue();
  if (!binding) {
    renderAuthError(w, 503, "OIDC_LOGIN_UNAVAILABLE", "OIDC 登录服务暂不可用");
    return;
  }
  std::string redirectURI = externalURL(r, "/auth/oidc/callback");
  auto url = auth_->startLogin(r.ctx, redirectURI, returnTo, *binding);
  if (!url) {
    renderAuthError(w, 503, "OIDC_LOGIN_UNAVAILABLE", "OIDC 登录服务暂不可用");
    return;
  }
  // Set only once startLogin has succeeded, so a failed attempt leaves no new binding cookie
  // behind.
  addCookie(w, auth::LoginCookie(*binding));
  redirect(w, *url, 302);
}

void Server::callback(Response& w, const Request& r) {
  // The binding cookie has done its work whatever the outcome.
  addCookie(w, auth::ClearLoginCookie());
  // A refusal reported by the provider ends the login before any state or code is looked at.
  if (!r.Query("error").empty()) {
    renderAuthError(w, 400, "OIDC_CALLBACK_FAILED", "OIDC 授权未完成");
    return;
  }
  if (!auth_) {
    renderAuthError(w, 400, "OIDC_CALLBACK_FAILED", "OIDC 登录验证失败");
    return;
  }
  // A missing cookie becomes an empty binding, and CompleteLogin decides what that means.
  std::string binding = auth::CookieValue(cookieHeaders(r), auth::kLoginCookie).value_or("");
  auto done = auth_->CompleteLogin(r.ctx, r.Header(auth::kGatewayHeader), r.Query("state"), r.Query("code"), binding);
  if (!done) {
    // A record that is not found is reported as an expired login, telling the user to start again;
    // other failures share one general answer that does not give the cause.
    if (core::Is(done.error(), persistence::ErrRecordNotFound)) {
      renderAuthError(w, 400, "OIDC_STATE_INVALID", "登录请求已过期，请重新登录");
    } else {
      renderAuthError(w, 400, "OIDC_CALLBACK_FAILED", "OIDC 登录验证失败");
    }
    return;
  }
  // A reference into done, which must therefore stay alive and unmoved until the cookie is
  // written.
  const domain::Session& s = done->session;
  // Must come before Remember and the cookie, so that a session refused here gets neither.
  if (!admits(s)) {
    renderAuthError(w, 403, "IDENTITY_MISMATCH", "当前登录会话与沃瑞尔账号不一致");
    return;
  }
  known_->Remember(done->token, s.GatewayUID, s.ExpiresAt);
  addCookie(w, auth::SessionCookie(done->token, s.ExpiresAt, core::Now()));
  // 303 makes the browser fetch the target with GET.
  redirect(w, done->returnTo, 303);
}

void Server::authError(Response& w, const Request& r) {
  std::string code = r.Query("code");
  // The page always shows a code, even when the query has none.
  if (code.empty()) code = "OIDC_CALLBACK_FAILED";
  renderAuthError(w, 400, code, "登录验证失败");
}

// Needs r.session to be set: it is dereferenced without a test, so the route must be reached only
// with a session attached.
void Server::session(Response& w, const Request& r) {
  const domain::Session& s = *r.session;
  nlohmann::json body;
  body["uid"] = s.UID;
  body["subject"] = s.Subject;
  body["displayName"] = s.Name;
  body["email"] = s.Email;
  body["role"] = s.Role;
  body["tenantUid"] = s.TenantUID;
  body["expiresAt"] = s.ExpiresAt.Format();
  // A constant, not a field of the session.
  body["identityVerified"] = true;
  writeJSON(w, 200, body);
}

// Answers 204 and clears the cookie with or without a session, so a repeated logout gets the same
// answer. The token is dropped from known_ before auth_ is told.
void Server::logout(Response& w, const Request& r) {
  const auth::RequestIdentity id = identityOf(r);
  if (id.sessionToken) known_->Forget(*id.sessionToken);
  if (auth_) auth_->Logout(r.ctx, id);
  addCookie(w, auth::ClearSessionCookie());
  w.status = 204;
}

}  // namespace httpapi
