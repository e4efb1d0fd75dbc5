// The source resolver: finds the data directory of one application instance
// under the platform's runtime root and proves that this service may read it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace source {

inline constexpr std::string_view kStandardRoot = "/vrlapp/run/data/app/var";
inline constexpr std::string_view kReadOnlyMode = "service-enforced";

inline constexpr std::string_view kCodeOwnerMismatch = "SOURCE_OWNER_MISMATCH";
inline constexpr std::string_view kCodeInstanceNotFound = "SOURCE_INSTANCE_NOT_FOUND";
inline constexpr std::string_view kCodeProjectionNotVisible = "RUNTIME_APPVAR_PROJECTION_NOT_VISIBLE";
inline constexpr std::string_view kCodePermissionDenied = "SOURCE_PERMISSION_DENIED";
inline constexpr std::string_view kCodeProjectionUnavailable = "SOURCE_PROJECTION_UNAVAILABLE";
inline constexpr std::string_view kCodeNotReady = "SOURCE_NOT_READY";

// A coded failure of the resolver. Its text is "<Code>: <cause text>"; it
// unwraps to the cause, which is never empty.
class Error : public core::CodedError {
 public:
  using core::CodedError::CodedError;
};

// A source Error with the code and a cause made of the text.
core::Error Fail(std::string_view code, std::string text);

struct SourceRequest {
  std::string TenantUID;
  std::string AppID;     // names the data directory under the root
  std::string DeployID;  // only checked as a safe identifier
  std::string OwnerUID;
  bool AllowSharedApps = false;  // waives the owner comparison
  bool SkipOwnerCheck = false;   // waives the owner comparison
};

struct Resolution {
  std::string DataDir;       // absolute, every symbolic link resolved
  std::string ReadOnlyMode;  // always kReadOnlyMode
};

// A plain value, copied into each service that uses it. Resolve keeps no
// state and may run on any number of threads at once.
struct Resolver {
  std::string Root;                   // empty: kStandardRoot
  bool AllowNonstandardRoot = false;  // development mode only

  // Every failure is a source Error.
  core::Result<Resolution> Resolve(const SourceRequest& req) const;
};

// Refuses an empty id, "." and "..", and ids holding "/", "\" or a NUL byte
// (C calls would cut the name at the NUL).
core::Error validateID(std::string_view id);

// Maps a file-system failure: not-exist first, then permission denied, else
// not ready. The cause is err unchanged.
core::Error projectionError(core::Error err);

// The lexically cleaned path: repeated and trailing separators, "." elements
// and ".." elements with what they cancel removed.
std::string CleanPath(std::string_view path);

}  // namespace source
