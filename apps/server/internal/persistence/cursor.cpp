/*
 * Writes and reads the texts that let a client continue a list. A cursor is the base64url form of
 * NUL-separated pieces, the first being a scope: a digest of the list and filters it belongs to.
 * The caller computes the scope with scopedCursor, passes it when encoding, and must pass the same
 * one when decoding, or the cursor is refused. An empty cursor means the first page and is no
 * error.
 */
#include "persistence/cursor.h"

#include <charconv>

#include "core/encoding.h"
#include "persistence/conventions.h"

namespace persistence {
namespace {

// Names the cursor format and its version. Changing it invalidates every
// cursor handed out before.
constexpr std::string_view kCursorFormat = "vorrel-cursor1";
static_assert(kCursorFormat.size() == 14);

// The reason is added to the text while the identity stays ErrInvalidCursor, so callers can still
// test with core::Is.
core::Error invalid(std::string_view why) {
  return core::WithText(ErrInvalidCursor.Text() + ": " + std::string(why), ErrInvalidCursor);
}

// Empty pieces are kept, so n NULs give n + 1 pieces and callers can rely on the count. The pieces
// are views into bytes, which must outlive them.
std::vector<std::string_view> splitNul(std::string_view bytes) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) {
      pieces.push_back(bytes.substr(start));
      return pieces;
    }
    pieces.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
}

// The NUL-separated pieces of a cursor text, or the decoder's complaint.
core::Result<std::string> decodeBytes(std::string_view cursor) {
  auto bytes = core::Base64URLDecode(cursor);
  if (!bytes) return invalid(bytes.error().Text());
  return *bytes;
}

// No piece may contain a NUL: it would split in two on the way back and the count check would
// refuse the cursor.
std::string joinNul(std::string_view scope, const std::vector<std::string_view>& rest) {
  std::string raw(scope);
  for (std::string_view piece : rest) {
    raw += '\0';
    raw += piece;
  }
  return core::Base64URLEncode(raw);
}

}  // namespace

std::string scopedCursor(const std::vector<std::string>& parts) {
  core::Sha256 digest;
  digest.Update(kCursorFormat);
  for (const std::string& part : parts) {
    // A NUL before each part keeps the boundaries in the digest, so {"ab", "c"} and {"a", "bc"}
    // differ. The length is explicit because "\0" as a C string is empty.
    digest.Update("\0", 1);
    digest.Update(part);
  }
  return core::Base64URLEncode(digest.Finish());
}

std::string encodeTimeCursor(std::string_view scope, int64_t seconds, std::string_view id) {
  std::string secs = std::to_string(seconds);
  return joinNul(scope, {secs, id});
}

core::Result<std::optional<TimeCursor>> decodeTimeCursor(std::string_view cursor, std::string_view scope) {
  if (cursor.empty()) return std::optional<TimeCursor>();
  auto bytes = decodeBytes(cursor);
  if (!bytes) return bytes.error();
  std::vector<std::string_view> pieces = splitNul(*bytes);
  // The count comes first, since the other tests index the pieces.
  if (pieces.size() != 3 || pieces[0] != scope || pieces[2].empty()) return invalid("shape");
  std::string_view secs = pieces[1];
  TimeCursor out;
  auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), out.seconds, 10);
  // The number must fill its whole piece: "12x" stops early and is refused, as is a value beyond
  // 64 bits. A minus sign is accepted, for instants before 1970.
  if (secs.empty() || ec != std::errc() || end != secs.data() + secs.size()) return invalid("timestamp");
  out.id = std::string(pieces[2]);
  return std::optional<TimeCursor>(std::move(out));
}

// Takes any number of keys, but decodeCursor accepts exactly three.
std::string encodeCursor(std::string_view scope, const std::vector<std::string>& keys) {
  return joinNul(scope, std::vector<std::string_view>(keys.begin(), keys.end()));
}

core::Result<std::optional<std::array<std::string, 3>>> decodeCursor(std::string_view cursor,
                                                                      std::string_view scope) {
  using Keys = std::array<std::string, 3>;
  if (cursor.empty()) return std::optional<Keys>();
  auto bytes = decodeBytes(cursor);
  if (!bytes) return bytes.error();
  std::vector<std::string_view> pieces = splitNul(*bytes);
  // Four pieces are the scope and three keys. Unlike the id of a time cursor, a key may be empty
  // here.
  if (pieces.size() != 4 || pieces[0] != scope) return invalid("scope");
  return std::optional<Keys>(Keys{std::string(pieces[1]), std::string(pieces[2]), std::string(pieces[3])});
}

}  // namespace persistence
