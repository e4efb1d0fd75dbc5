// Page cursors: opaque texts handed to the browser that say where the next
// page of a list starts. Each is bound to one list, one tenant and one set of
// filters through a scope tag, so a cursor presented to another list, tenant
// or filter set is refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace persistence {

// The scope tag of a list: SHA-256 over a fixed format tag and, for each part
// in order, a NUL byte and the part's bytes; base64url without padding (43
// characters). The first part names the list; an unset filter is an empty
// part.
std::string scopedCursor(const std::vector<std::string>& parts);

// Position in a list ordered by an instant (descending) and then id.
struct TimeCursor {
  int64_t seconds = 0;
  std::string id;
};

// base64url(scope NUL seconds NUL id).
std::string encodeTimeCursor(std::string_view scope, int64_t seconds, std::string_view id);

// No value for an empty cursor (the first page). An error wrapping
// ErrInvalidCursor for a text that is not unpadded base64url, that does not
// carry this scope with a non-empty id ("shape"), or whose instant is not a
// signed 64-bit decimal ("timestamp").
core::Result<std::optional<TimeCursor>> decodeTimeCursor(std::string_view cursor, std::string_view scope);

// base64url(scope NUL key1 NUL key2 ...).
std::string encodeCursor(std::string_view scope, const std::vector<std::string>& keys);

// The three keys of an instance-list cursor (lower-cased name, appid, deploy
// id; each may be empty). No value for an empty cursor. An error wrapping
// ErrInvalidCursor for bad base64url or another scope or shape ("scope").
core::Result<std::optional<std::array<std::string, 3>>> decodeCursor(std::string_view cursor,
                                                                      std::string_view scope);

}  // namespace persistence
