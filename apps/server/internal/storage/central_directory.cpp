// The central directory of a plainly laid out archive, streamed (see
// CheckEntryNames), and the local headers compared with it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "storage/store.h"
#include "storage/zip_reader.h"

namespace storage {
namespace {

constexpr size_t kEndLen = 22;                // end of central directory record
constexpr size_t kLocatorLen = 20;            // ZIP64 end of central directory locator
constexpr size_t kEnd64Len = 56;              // ZIP64 end record without extensible data
constexpr size_t kCentralLen = 46;            // central directory record before its name
constexpr size_t kLocalLen = 30;              // local header before its name
constexpr size_t kTailLen = 65535 + 22 + 20;  // how far from the end libzip looks for the end record
constexpr size_t kChunk = 1 << 18;            // the streaming buffer
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTimestamp = 0x5455;
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagStrongEncryption = 1u << 6;
constexpr uint16_t kFlagUTF8 = 1u << 11;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// A read of n bytes at at from the archive; false when they are not all
// there. The failure of the read itself is an error.
core::Result<bool> preadAll(int fd, void* buf, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return core::Errno("read", "", errno);
    if (k == 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// The same, a failed read taken as missing bytes.
bool preadFull(int fd, unsigned char* buf, size_t n, uint64_t at) {
  auto read = preadAll(fd, buf, n, at);
  return read && *read;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUTF8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// What a data descriptor says, read at at, of an entry: CRC-32 and both
// sizes (8 bytes each when wide). Its signature is optional; a CRC-32 that
// happens to look like one is tried both ways.
core::Error checkDescriptor(int fd, const CentralRecord& rec, uint64_t at, bool wide) {
  const size_t body = wide ? 20 : 12;
  unsigned char d[24];
  const size_t room = rec.DirectoryOffset > at ? static_cast<size_t>(std::min<uint64_t>(24, rec.DirectoryOffset - at)) : 0;
  if (room < body) return EntrySizeMismatch();
  auto read = preadAll(fd, d, room, at);
  if (!read) return read.error();
  if (!*read) return EntrySizeMismatch();
  core::Error first;
  for (size_t skip : {size_t{4}, size_t{0}}) {
    if (skip == 4 && (room < 4 + body || std::memcmp(d, "PK\x07\x08", 4) != 0)) continue;
    const unsigned char* p = d + skip;
    const uint32_t crc = le32(p);
    const uint64_t compressed = wide ? le64(p + 4) : le32(p + 4);
    const uint64_t uncompressed = wide ? le64(p + 12) : le32(p + 8);
    core::Error err;
    if (crc != rec.CRC) {
      err = EntryHeaderMismatch();
    } else if (compressed != rec.Compressed || uncompressed != rec.Uncompressed) {
      err = EntrySizeMismatch();
    }
    if (!err) return {};
    if (!first) first = err;
  }
  return first;
}

// Where the central directory is, from the end records.
struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
};

bool findDirectory(int fd, uint64_t fileSize, Directory* d) {
  if (fileSize < kEndLen) return false;
  const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(fileSize, kTailLen));
  const uint64_t tailAt = fileSize - tailLen;
  std::unique_ptr<unsigned char[]> tail(new unsigned char[tailLen]);
  if (!preadFull(fd, tail.get(), tailLen, tailAt)) return false;
  // The end record is the very last thing, and the only one libzip's
  // search of the tail could find.
  const size_t endAt = tailLen - kEndLen;
  for (size_t i = 0; i + 4 <= endAt + 4; ++i) {
    if (tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 5 && tail[i + 3] == 6 && i != endAt) return false;
  }
  const unsigned char* end = tail.get() + endAt;
  if (std::memcmp(end, "PK\x05\x06", 4) != 0) return false;
  if (le16(end + 4) != 0 || le16(end + 6) != 0) return false;  // disks
  const uint16_t here = le16(end + 8), total = le16(end + 10);
  const uint32_t size32 = le32(end + 12), offset32 = le32(end + 16);
  if (le16(end + 20) != 0) return false;  // archive comment
  const uint64_t endOffset = fileSize - kEndLen;

  const bool locator = endAt >= kLocatorLen && std::memcmp(end - kLocatorLen, "PK\x06\x07", 4) == 0;
  if (!locator) {
    if (here != total || total == kMax16 || size32 == kMax32 || offset32 == kMax32) return false;
    d->entries = total;
    d->size = size32;
    d->offset = offset32;
    return d->offset + d->size == endOffset;
  }
  // ZIP64: locator, then the ZIP64 end record right before it, the 32-bit
  // fields all left to it.
  if (here != kMax16 || total != kMax16 || size32 != kMax32 || offset32 != kMax32) return false;
  const unsigned char* loc = end - kLocatorLen;
  if (le32(loc + 4) != 0 || le32(loc + 16) != 1) return false;  // disk of the record, number of disks
  const uint64_t end64Offset = le64(loc + 8);
  if (endOffset < kLocatorLen + kEnd64Len || end64Offset != endOffset - kLocatorLen - kEnd64Len) return false;
  unsigned char rec[kEnd64Len];
  if (!preadFull(fd, rec, sizeof rec, end64Offset)) return false;
  if (std::memcmp(rec, "PK\x06\x06", 4) != 0 || le64(rec + 4) != kEnd64Len - 12) return false;
  if (le32(rec + 16) != 0 || le32(rec + 20) != 0) return false;  // disks
  if (le64(rec + 24) != le64(rec + 32)) return false;
  d->entries = le64(rec + 32);
  d->size = le64(rec + 40);
  d->offset = le64(rec + 48);
  return d->offset <= end64Offset && d->size == end64Offset - d->offset;
}

}  // namespace

bool WalkCentralDirectory(int fd, const std::function<bool(const CentralRecord&)>& visit) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  Directory dir;
  if (!findDirectory(fd, static_cast<uint64_t>(st.st_size), &dir)) return false;
  if (dir.entries == 0) return false;

  // The directory streams through buf; a record is parsed once it is whole
  // in it (a record is at most 46 + 3 * 65535 bytes).
  constexpr size_t kRecordMax = kCentralLen + 3 * 65535;
  const size_t cap = kChunk + kRecordMax;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
  size_t have = 0, pos = 0;
  uint64_t readAt = dir.offset;
  const uint64_t dirEnd = dir.offset + dir.size;
  // Makes at least n bytes available from pos; false past the directory.
  auto need = [&](size_t n) -> bool {
    if (have - pos >= n) return true;
    std::memmove(buf.get(), buf.get() + pos, have - pos);
    have -= pos;
    pos = 0;
    while (have < n) {
      if (readAt >= dirEnd) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(cap - have, dirEnd - readAt));
      if (!preadFull(fd, buf.get() + have, take, readAt)) return false;
      have += take;
      readAt += take;
    }
    return true;
  };

  uint64_t consumed = 0;
  for (uint64_t i = 0; i < dir.entries; ++i) {
    if (!need(kCentralLen)) return false;
    const unsigned char* r = buf.get() + pos;
    if (std::memcmp(r, "PK\x01\x02", 4) != 0) return false;
    const uint16_t flags = le16(r + 8), method = le16(r + 10);
    const uint32_t crc = le32(r + 16);
    uint64_t compressed = le32(r + 20), uncompressed = le32(r + 24);
    const uint16_t nameLen = le16(r + 28), extraLen = le16(r + 30), commentLen = le16(r + 32);
    const uint16_t disk = le16(r + 34);
    uint64_t offset = le32(r + 42);
    if (commentLen != 0 || disk != 0 || (method != 0 && method != 8)) return false;
    if (flags & (kFlagEncrypted | kFlagStrongEncryption)) return false;
    const size_t recordLen = kCentralLen + nameLen + extraLen;
    if (!need(recordLen)) return false;
    r = buf.get() + pos;
    const unsigned char* name = r + kCentralLen;
    if (std::memchr(name, '\0', nameLen) != nullptr) return false;
    if ((flags & kFlagUTF8) && !validUTF8(name, nameLen)) return false;

    // Extra fields: ZIP64 at most once, holding exactly the escaped values
    // in their order; extended timestamps at most once; nothing else.
    const bool wideU = uncompressed == kMax32, wideC = compressed == kMax32, wideO = offset == kMax32;
    const size_t wideLen = 8 * (static_cast<size_t>(wideU) + wideC + wideO);
    bool zip64 = false, stamp = false;
    const unsigned char* x = name + nameLen;
    size_t left = extraLen;
    while (left > 0) {
      if (left < 4) return false;
      const uint16_t id = le16(x), len = le16(x + 2);
      if (len > left - 4) return false;
      const unsigned char* data = x + 4;
      if (id == kExtraZip64) {
        if (zip64 || len != wideLen) return false;
        zip64 = true;
        const unsigned char* v = data;
        if (wideU) uncompressed = le64(v), v += 8;
        if (wideC) compressed = le64(v), v += 8;
        if (wideO) offset = le64(v);
      } else if (id == kExtraTimestamp) {
        if (stamp) return false;
        stamp = true;
      } else {
        return false;
      }
      x += 4 + len;
      left -= 4 + len;
    }
    if (wideLen != 0 && !zip64) return false;
    // The entry's data lies before the directory.
    if (offset >= dir.offset || compressed > dir.offset - offset) return false;

    CentralRecord rec;
    rec.Name = std::string_view(reinterpret_cast<const char*>(name), nameLen);
    rec.Flags = flags;
    rec.Method = method;
    rec.CRC = crc;
    rec.Compressed = compressed;
    rec.Uncompressed = uncompressed;
    rec.Offset = offset;
    rec.DirectoryOffset = dir.offset;
    if (!visit(rec)) return true;
    pos += recordLen;
    consumed += recordLen;
  }
  return consumed == dir.size;
}

NameCheck CheckEntryNames(int fd, std::string_view required) {
  bool unsafe = false, found = false;
  const bool plain = WalkCentralDirectory(fd, [&](const CentralRecord& rec) {
    if (!safeZipPath(rec.Name)) unsafe = true;
    if (rec.Name == required) found = true;
    return true;
  });
  if (!plain) return NameCheck::Unknown;
  if (unsafe) return NameCheck::Unsafe;
  return found ? NameCheck::Fine : NameCheck::NoRequired;
}

core::Error EntrySizeMismatch() { return core::New("archive entry size mismatch"); }
core::Error EntryHeaderMismatch() { return core::New("archive entry header mismatch"); }

// The local header of the entry, and its data descriptor when it has one,
// must say what the central directory says: a reader that goes by them
// would else find other data than the one judged here.
core::Error CheckLocalHeaders(int fd, const CentralRecord& rec) {
  unsigned char h[kLocalLen];
  auto read = preadAll(fd, h, sizeof h, rec.Offset);
  if (!read) return read.error();
  if (!*read || std::memcmp(h, "PK\x03\x04", 4) != 0) return EntryHeaderMismatch();
  const uint16_t flags = le16(h + 6), method = le16(h + 8);
  const uint32_t crc = le32(h + 14);
  uint64_t compressed = le32(h + 18), uncompressed = le32(h + 22);
  const uint16_t nameLen = le16(h + 26), extraLen = le16(h + 28);
  const uint64_t dataAt = rec.Offset + kLocalLen + nameLen + extraLen;
  if (dataAt > rec.DirectoryOffset || rec.Compressed > rec.DirectoryOffset - dataAt) return EntrySizeMismatch();
  std::string nameExtra(nameLen + extraLen, '\0');
  read = preadAll(fd, nameExtra.data(), nameExtra.size(), rec.Offset + kLocalLen);
  if (!read) return read.error();
  if (!*read) return EntryHeaderMismatch();
  if (method != rec.Method || std::string_view(nameExtra).substr(0, nameLen) != rec.Name) return EntryHeaderMismatch();

  // A ZIP64 field holds the sizes escaped in the header, in their order.
  bool zip64 = false;
  const auto* x = reinterpret_cast<const unsigned char*>(nameExtra.data()) + nameLen;
  for (size_t left = extraLen; left >= 4;) {
    const uint16_t id = le16(x), len = le16(x + 2);
    if (len > left - 4) break;
    if (id == kExtraZip64 && !zip64) {
      zip64 = true;
      const unsigned char* v = x + 4;
      size_t have = len;
      for (uint64_t* field : {&uncompressed, &compressed}) {
        if (*field != kMax32) continue;
        if (have < 8) return EntrySizeMismatch();
        *field = le64(v);
        v += 8;
        have -= 8;
      }
    }
    x += 4 + len;
    left -= 4 + len;
  }
  if (!zip64 && (compressed == kMax32 || uncompressed == kMax32)) return EntrySizeMismatch();

  const bool described = (flags & kFlagDescriptor) != 0;
  // Zeros stand for "in the descriptor"; anything else must agree.
  if (!described || crc != 0 || compressed != 0 || uncompressed != 0) {
    if (crc != rec.CRC) return EntryHeaderMismatch();
    if (compressed != rec.Compressed || uncompressed != rec.Uncompressed) return EntrySizeMismatch();
  }
  if (!described) return {};
  const bool wide = zip64 || rec.Compressed >= kMax32 || rec.Uncompressed >= kMax32;
  return checkDescriptor(fd, rec, dataAt + rec.Compressed, wide);
}

}  // namespace storage
