// The frame's own request and response types, and the writers every handler
// shares (JSON answers, the error envelope, headers and cookies).
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/json.h"
#include "httpapi/api_body.h"
#include "httpapi/frame.h"
#include "httpapi/server.h"

namespace httpapi {

namespace {

// Keeps header fields as an ordered list whose names match without regard to ASCII case, splits
// and decodes request targets and form text, and fills in responses. Response fields go through
// acceptHeader before they are stored, and a refusal stays recorded in headerRefused_. SetTarget
// must run before path and query can be read; query stays encoded until parseForm takes it apart.
// JSON answers, errors included, end in writeJSONText, which sets status, headers and body
// together.
bool hasBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded, and "+" as a blank when plusIsBlank. A "%" that
// starts no escape of two hexadecimal digits stays as it is.
std::string unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so a "%" with fewer than two characters after it falls
    // through and is copied.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%2541"
        // becomes "%41" and not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsBlank && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

// ---- Headers ------------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  // The first of several fields with this name wins. An absent field and an empty one both give an
  // empty string; Has tells them apart.
  for (const Field& f : fields_) {
    if (equalFoldASCII(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFoldASCII(f.first, name)) return true;
  }
  return false;
}

size_t Headers::Count(std::string_view name) const {
  size_t n = 0;
  for (const Field& f : fields_) n += equalFoldASCII(f.first, name);
  return n;
}

std::vector<std::string> Headers::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (equalFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  // Remove must come first: it still needs name, which Add then moves from, and afterwards it
  // would delete the new field too. A replaced field therefore moves to the end of the list.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

// ---- Response -----------------------------------------------------------------

bool Response::acceptHeader(std::string_view name, std::string_view value) {
  // A CR or LF in a field could end it early and start another one in the answer. The value may be
  // empty, the name may not.
  if (name.empty() || hasBreak(name) || hasBreak(value)) {
    headerRefused_ = true;
    return false;
  }
  return true;
}

bool Response::SetHeader(std::string_view name, std::string_view value) {
  if (!acceptHeader(name, value)) return false;
  headers_.Set(std::string(name), std::string(value));
  return true;
}

bool Response::AddHeader(std::string_view name, std::string_view value) {
  if (!acceptHeader(name, value)) return false;
  headers_.Add(std::string(name), std::string(value));
  return true;
}

void Response::SetContent(std::string text, std::string_view contentType) {
  // The body is replaced even when the content type is refused; only the header is then left as it
  // was.
  body = std::move(text);
  SetHeader("Content-Type", contentType);
}

// ---- Request ------------------------------------------------------------------

void Request::SetTarget(std::string text) {
  target = std::move(text);
  size_t q = target.find('?');
  // Only the path is decoded, and only after the split, so an encoded "%3F" can't start the query.
  // "/a%3Fb+c?x=1" gives the path "/a?b+c" and the query "x=1". Without a "?", q is npos and the
  // whole target is the path.
  path = unescape(std::string_view(target).substr(0, q), false);
  query = q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  // Parses the query anew on each call. The first pair with this name wins, and a missing name
  // reads the same as an empty value.
  for (auto& [k, v] : parseForm(query)) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // The first "=" splits the pair: "a=b=c" is "a" with "b=c", and a bare "a" has an empty value.
    // A pair with no key is dropped.
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key.empty()) continue;
    // Decoding after the split keeps an encoded "%26" or "%3D" as part of its key or value.
    out.emplace_back(unescape(key, true), unescape(value, true));
  }
  return out;
}

// ---- Writers ------------------------------------------------------------------

namespace {

void writeJSONText(Response& w, int status, std::string text) {
  setHeader(w, "Cache-Control", "no-store");
  w.status = status;
  text.push_back('\n');
  w.SetContent(std::move(text), "application/json; charset=utf-8");
}

}  // namespace

std::string envelope(std::string_view code, std::string_view message, std::string_view requestID) {
  // The ordered type keeps the members in the order they are set here.
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = message;
  body["requestId"] = requestID;
  return core::EncodeJSON(body);
}

void writeEnvelope(Response& w, int status, std::string_view code, std::string_view message,
                   std::string_view requestID) {
  writeJSONText(w, status, envelope(code, message, requestID));
}

std::string newRequestID() {
  // Eight bytes make 16 hexadecimal digits, the same length as the fallback.
  auto bytes = core::RandomBytes(8);
  if (!bytes) return std::string(16, '0');  // the random source does not fail in practice
  return core::HexEncode(*bytes);
}

Response frameAnswer(int status, std::string_view code, std::string_view message) {
  Response w;
  // For answers made without a Request: the same new id goes into the header and the envelope, so
  // the two can be matched.
  std::string id = newRequestID();
  w.SetHeader("X-Request-Id", id);
  writeEnvelope(w, status, code, message, id);
  return w;
}

bool setHeader(Response& w, std::string_view name, std::string_view value) { return w.SetHeader(name, value); }

void writeJSON(Response& w, int status, const nlohmann::ordered_json& value) {
  writeJSONText(w, status, core::EncodeJSON(value));
}

void writeJSON(Response& w, int status, const nlohmann::json& value) {
  writeJSONText(w, status, core::EncodeJSON(value));
}

void errorJSON(Response& w, const Request& r, int status, std::string_view code, std::string_view message) {
  writeEnvelope(w, status, code, message, r.requestID);
}

std::string externalURL(const Request& r, std::string_view path) {
  std::string scheme = "https";
  std::string proto = r.Header("X-Forwarded-Proto");
  // A list such as "http,https" counts by its first entry; anything but exactly "http" or "https"
  // leaves the scheme at https.
  std::string first = proto.substr(0, proto.find(','));
  if (first == "http" || first == "https") scheme = first;
  return scheme + "://" + r.Header("Host") + std::string(path);
}

// Added, not set, so that several cookies each keep their own field.
void addCookie(Response& w, const std::string& cookie) { w.AddHeader("Set-Cookie", cookie); }

void redirect(Response& w, std::string_view location, int status) {
  // When the location is refused the status stays as it was, so no redirect goes out without its
  // target.
  if (setHeader(w, "Location", location)) w.status = status;
}

}  // namespace httpapi
