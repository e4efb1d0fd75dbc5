// Reading archives through libzip (internal to the package).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/result.h"

struct zip;
struct zip_file;

namespace storage {

// Failures of libzip keep its texts. One that comes from the process, not
// from the archive (no memory, or a system call's errno such as EMFILE),
// carries that errno for core::ErrnoOf.

// One open entry. Reading it to its end checks its CRC-32: a mismatch is
// the read's error.
class ZipEntryReader {
 public:
  explicit ZipEntryReader(struct zip_file* f, std::string name) : f_(f), name_(std::move(name)) {}
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  // Bytes read; 0 at the end.
  core::Result<size_t> Read(char* buf, size_t n);
  core::Error Close();

 private:
  struct zip_file* f_;
  std::string name_;
};

// What the central directory alone says about the entry names, read
// straight from the archive in fd through one fixed buffer, so that the
// memory it takes does not grow with the number of entries (libzip keeps a
// few hundred bytes per entry). Only archives laid out plainly, as the
// backup's writer lays them out, are judged: one end record at the very
// end (ZIP64 records right before it when used), no archive or entry
// comments, stored or deflated entries, no encryption, well-formed extra
// fields of the ZIP64 and extended-timestamp kinds only, valid UTF-8 names
// where flagged, and records that fill the directory exactly. Anything
// else is Unknown: the caller then asks libzip, which says what is wrong.
enum class NameCheck {
  Fine,        // every name safe (safeZipPath), required among them
  Unsafe,      // some name fails safeZipPath
  NoRequired,  // every name safe, required missing
  Unknown,     // not judged here
};
NameCheck CheckEntryNames(int fd, std::string_view required);

// One record of the central directory as CheckEntryNames reads it, the
// ZIP64 values in place of the escaped ones.
struct CentralRecord {
  std::string_view Name;  // valid during the visit only
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t CRC = 0;
  uint64_t Compressed = 0;
  uint64_t Uncompressed = 0;
  uint64_t Offset = 0;           // of the local header
  uint64_t DirectoryOffset = 0;  // where the central directory begins
};

// Calls visit with every record in directory order until it returns false,
// through the same fixed buffer. False when the archive is not laid out
// plainly (see CheckEntryNames); the records before the one that showed it
// have been visited then.
bool WalkCentralDirectory(int fd, const std::function<bool(const CentralRecord&)>& visit);

// An entry whose data, local header or data descriptor disagrees with its
// central record: "archive entry size mismatch" for its sizes (or data
// that does not end where they say), "archive entry header mismatch" for
// the rest.
core::Error EntrySizeMismatch();
core::Error EntryHeaderMismatch();

// The local header of rec's entry, and its data descriptor when it has
// one, must say what rec says: a reader that goes by them would else find
// other data than the one the central directory describes. A failed read
// is its own error.
core::Error CheckLocalHeaders(int fd, const CentralRecord& rec);

// What the central directory says of one entry (libzip's reading of it).
struct ZipEntryFacts {
  uint16_t Method = 0;
  uint32_t CRC = 0;
  uint64_t Compressed = 0;
  uint64_t Uncompressed = 0;
};

class ZipReader {
 public:
  // Takes the open archive file. With checkHeaders, libzip also reads every
  // entry's local header when it opens the archive and refuses one that
  // disagrees with the central directory.
  static core::Result<std::unique_ptr<ZipReader>> Open(core::UniqueFd fd, bool checkHeaders = false);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  uint64_t Count() const { return count_; }
  // The name as stored, bytes unchanged.
  std::string Name(uint64_t i) const;
  bool IsSymlink(uint64_t i) const;
  core::Result<ZipEntryFacts> Facts(uint64_t i) const;
  core::Result<std::unique_ptr<ZipEntryReader>> OpenEntry(uint64_t i) const;
  // The archive's own handle, for reading its bytes with pread (which
  // leaves libzip's position alone); valid while the reader lives.
  int Fd() const { return fd_; }

 private:
  ZipReader(struct zip* za, int fd);
  struct zip* za_;
  int fd_;
  uint64_t count_ = 0;
};

}  // namespace storage
