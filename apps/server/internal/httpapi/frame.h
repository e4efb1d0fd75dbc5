// Pieces of the frame shared by its own files (routing, the transport,
// sign-in pages, static client). Internal to the package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/manager.h"
#include "core/files.h"
#include "httpapi/server.h"

namespace httpapi {

// The sign-in form carries only its return address: a body beyond this is
// refused like a malformed form.
inline constexpr size_t kLoginBodyLimit = 4096;

// "&", "<", ">" and double quotes as entities, in one pass.
std::string templateEscape(std::string_view text);
// The values of the request's Cookie headers, in order.
std::vector<std::string> cookieHeaders(const Request& r);
// The session cookie and gateway header of a request.
auth::RequestIdentity identityOf(const Request& r);
// The path with "." and ".." resolved and doubled "/" folded, as a relative
// path ("" for the root); climbing above the root keeps its "..".
std::string cleanRelative(std::string_view path);
// Adds a Set-Cookie header.
void addCookie(Response& w, const std::string& cookie);
// A redirect to location with the status.
void redirect(Response& w, std::string_view location, int status);

// The error envelope {code, message, requestId} as compact JSON.
std::string envelope(std::string_view code, std::string_view message, std::string_view requestID);
// writeJSON of the envelope.
void writeEnvelope(Response& w, int status, std::string_view code, std::string_view message,
                   std::string_view requestID);
// 16 lower-case hexadecimal digits from the cryptographic random source.
std::string newRequestID();
// Opens the file of a file answer if its path still names the file its
// handler looked at (same device, inode, size and modification time);
// otherwise an invalid descriptor.
core::UniqueFd openFileBody(const FileBody& file);
// An answer of the frame itself, before any handler: the envelope with a
// fresh request id in its body and its "X-Request-Id" header.
Response frameAnswer(int status, std::string_view code, std::string_view message);

}  // namespace httpapi
