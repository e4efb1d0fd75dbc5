/*
 * Talks to the platform over gRPC: SDKCatalog::List fetches the installed applications and
 * SDKNotifier::Notify creates a message. Both follow one path: check the input, derive a context
 * with a timeout and the acting uid, open a gateway, make one blocking call, close the gateway,
 * then look at the status. A failed call goes through callError, which decides whether the
 * context's condition or the gRPC status is reported.
 */
#include "platform/sdk_adapter.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>

namespace platform {
namespace {

namespace common = cloud::vorrel::apis::common;
namespace sys = cloud::vorrel::apis::sys;

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string trim(const std::string& s) {
  auto start = s.find_first_not_of(kWhitespace);
  if (start == std::string::npos) return "";
  auto end = s.find_last_not_of(kWhitespace);
  return s.substr(start, end - start + 1);
}

// The call's own status as an error, with gRPC's code and message.
core::Error statusError(const grpc::Status& status) {
  // Indexed by the numeric status code, so the order must stay that of gRPC's codes 0 to 16; a
  // number beyond them gives, for example, "Code(17)".
  static const char* const kNames[] = {"OK",         "Canceled",          "Unknown",         "InvalidArgument",
                                       "DeadlineExceeded", "NotFound",  "AlreadyExists",   "PermissionDenied",
                                       "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                       "Unimplemented", "Internal",     "Unavailable",     "DataLoss",
                                       "Unauthenticated"};
  int code = int(status.error_code());
  std::string name = code >= 0 && code < int(std::size(kNames)) ? kNames[code] : "Code(" + std::to_string(code) + ")";
  return core::New("rpc error: code = " + name + " desc = " + status.error_message());
}

// How much earlier than the context gRPC may see the call's deadline: it
// gets the deadline as a system-clock instant and keeps its own
// millisecond timers, while the context counts on the steady clock.
constexpr std::chrono::milliseconds kDeadlineSlack(250);

// The error of a failed call. When the call's context ended first, the call
// was cut short because of it, and whether gRPC saw its own deadline or our
// cancel first is chance: the context's own condition is the answer.
core::Error callError(const grpc::Status& status, const core::Context& callCtx) {
  const grpc::StatusCode code = status.error_code();
  // Only these two codes can stem from an ended context; another one, such as Unavailable, is
  // reported as it is.
  if (code != grpc::StatusCode::CANCELLED && code != grpc::StatusCode::DEADLINE_EXCEEDED) return statusError(status);
  if (core::Error err = callCtx.Err()) return err;
  std::optional<core::SteadyTime> deadline = callCtx.Deadline();
  // gRPC's timer can fire just before the context's. With 100 ms left, Err() is still empty but
  // 100 is within 250, so this counts as the context's deadline; with 5 s left the status is
  // reported as it came.
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED && deadline &&
      std::chrono::steady_clock::now() + kDeadlineSlack >= *deadline) {
    return core::ErrDeadlineExceeded;
  }
  return statusError(status);
}

}  // namespace

core::Result<std::vector<Application>> SDKCatalog::List(core::Context ctx, const std::string& tenantUID,
                                                        const std::string& ownAppID) {
  if (tenantUID.empty()) return core::New("tenant identity is required");
  // Checked before a gateway is opened, because this value becomes the call's identity through
  // WithRealUID.
  if (!sdk::ValidRealUID(tenantUID)) return core::New("tenant identity holds a byte outside printable ASCII");
  auto [callCtx, cancel] = core::WithTimeout(ctx, Timeout);
  // Runs cancel on every way out from here, the early return after a failed connection included.
  struct Release {
    core::CancelFunc fn;
    ~Release() { fn(); }
  } release{cancel};
  callCtx = sdk::WithRealUID(callCtx, tenantUID);

  auto gw = sdk::NewAPIGateway(callCtx, Gateway);
  if (!gw) return core::Wrap("connect to platform api gateway", gw.error());

  sys::QueryApplicationRequest request;
  request.set_only_owner(false);
  request.set_ignore_pending_pkg(true);
  sys::QueryApplicationResponse response;
  grpc::ClientContext call;
  // Declared after call, so on any exit reg is destroyed before the ClientContext it was made
  // with.
  core::DoneRegistration reg = sdk::PrepareCall(callCtx, &call);
  grpc::Status status = (*gw)->PkgManager->QueryApplication(&call, request, &response);
  reg.Reset();
  (void)(*gw)->Close();
  // Tested only after Close, so a failed query closes the gateway too. callError needs callCtx and
  // not ctx, since the timeout is set on the derived context.
  if (!status.ok()) return core::Wrap("query installed applications", callError(status, callCtx));

  std::vector<Application> apps;
  for (const sys::AppInfo& info : response.info_list()) {
    if (info.deploy_id().empty() || info.owner().empty() || info.appid() == ownAppID) continue;
    Application app;
    app.AppID = info.appid();
    app.DeployID = info.deploy_id();
    app.OwnerUID = info.owner();
    app.MultiInstance = info.multi_instance();
    app.Version = info.has_version() ? info.version() : "";
    app.Name = trim(info.has_title() ? info.title() : "");
    // A missing title and one of blanks both end up empty after trim and take the name built from
    // the id, such as "Files" for "cloud.vorrel.files".
    if (app.Name.empty()) app.Name = fallbackApplicationName(info.appid());
    app.Icon = trim(info.has_icon() ? info.icon() : "");
    // Icon can still be empty after this, when OIDC_ISSUER_URI gives no usable address.
    if (app.Icon.empty()) app.Icon = platformIconURL(info.appid());
    apps.push_back(std::move(app));
  }
  return apps;
}

core::Error SDKNotifier::Notify(core::Context ctx, const std::string& receiver,
                                const domain::Notification& notification) {
  // The trimmed form is used from here on, both as the call's identity and as the message's
  // receiver, so the two cannot differ.
  std::string to = trim(receiver);
  if (to.empty()) return core::New("notification receiver is required");
  if (!sdk::ValidRealUID(to)) return core::New("notification receiver holds a byte outside printable ASCII");
  // Trimming serves only this test; title and content are sent with their spaces as given.
  if (trim(notification.Title).empty() || trim(notification.Content).empty()) {
    return core::New("notification title and content are required");
  }
  auto [callCtx, cancel] = core::WithTimeout(ctx, Timeout);
  struct Release {
    core::CancelFunc fn;
    ~Release() { fn(); }
  } release{cancel};
  callCtx = sdk::WithRealUID(callCtx, to);

  auto gw = sdk::NewAPIGateway(callCtx, Gateway);
  if (!gw) return core::Wrap("connect to platform message service", gw.error());

  common::NewMessageRequest request;
  request.set_receiver(to);
  request.set_message_type(common::NORMAL);
  request.set_title(notification.Title);
  request.set_content(notification.Content);
  request.set_meta(notification.Meta);
  common::NewMessageResponse response;
  grpc::ClientContext call;
  core::DoneRegistration reg = sdk::PrepareCall(callCtx, &call);
  grpc::Status status = (*gw)->Message->NewMessage(&call, request, &response);
  reg.Reset();
  (void)(*gw)->Close();
  // Success rests on the status alone; the response body is not read.
  if (!status.ok()) return core::Wrap("create platform message", callError(status, callCtx));
  return core::Error();
}

}  // namespace platform
