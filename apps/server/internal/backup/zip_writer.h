// A streaming ZIP writer over raw deflate: libdeflate for entries of a few
// MiB, held whole, and zlib in blocks on a few threads for larger ones.
//
// Entries are written one after another straight to a file descriptor; only
// the central directory records (a few dozen bytes per entry plus the name),
// at most one small entry's data and a bounded number of a large entry's
// blocks are kept. File entries are followed by data descriptors, so no
// seeking is needed. ZIP64 records appear wherever a size, an offset or the
// entry count does not fit the classic fields, and the Unix creator and mode
// survive on ZIP64 entries too.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/result.h"

namespace backup {

inline constexpr uint16_t kMethodStore = 0;
inline constexpr uint16_t kMethodDeflate = 8;

// What one entry's headers carry.
struct ZipHeader {
  // Stored unchanged; a name ending in "/" is a directory entry, which holds
  // no data and is always stored.
  std::string Name;
  uint16_t Method = kMethodDeflate;
  // Unix st_mode (type and permission bits). Zero means "no file
  // information": the entry gets the MS-DOS creator, no attributes and no
  // time unless Modified is set.
  uint32_t Mode = 0;
  // Modification time in Unix seconds; written as MS-DOS date and time and
  // as an extended-timestamp extra field.
  std::optional<int64_t> Modified;
  // The size the data is expected to have. An entry expected near or past
  // 4 GiB gets ZIP64 fields in its local header already.
  uint64_t SizeHint = 0;
};

// A header made from a file's status: mode, modification time and size.
core::Result<ZipHeader> FileInfoHeader(const struct stat& st);

// Something bytes can be written into.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual core::Error Write(const char* data, size_t n) = 0;
};

struct ZipOptions {
  // Compression level of deflated entries (zlib's and libdeflate's scales
  // agree up to 9).
  int Level = 6;
  // Threads that deflate one large entry; 0 takes the machine's share
  // (DeflateThreads in block_deflate.h), 1 deflates on the caller's thread.
  // The archive's bytes are the same whatever the count.
  int Threads = 0;
};

// Writes one archive into fd (not owned, never closed here). Not thread-safe.
// After any failure every later call fails with the same error. A large
// deflated entry is deflated on threads of the writer's own, which end in
// Close (whatever its result) or at destruction.
class ZipWriter : public ByteSink {
 public:
  explicit ZipWriter(int fd, ZipOptions opts = {});
  ~ZipWriter() override;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Finishes the current entry and starts a new one.
  core::Error CreateEntry(const ZipHeader& header);
  // Appends to the current entry's data.
  core::Error Write(const char* data, size_t n) override;
  // Finishes the last entry and writes the central directory. The writer
  // accepts nothing afterwards; closing twice is an error.
  core::Error Close();

  // Central directory records (about 100 bytes and the name per entry) are
  // held until Close; given a file open for reading and writing (an unnamed
  // one in a working folder), they are kept there instead past the first
  // MiB, so that an archive of many entries does not hold them in memory.
  // Taken only before any record went there.
  void SpoolCentralDirectory(core::UniqueFd spool);

  // Bytes written to fd so far (buffered bytes included).
  uint64_t Offset() const { return offset_; }

 private:
  struct Entry;
  class EntrySink;
  core::Error finishEntry();
  core::Error finishArchive();
  bool wholeCompressor();
  core::Error startStream();
  core::Error finishWhole();
  core::Error put(const void* data, size_t n);
  core::Error flushBuffer();
  // Writes a and then b to fd.
  core::Error writeDirect(const char* a, size_t an, const char* b, size_t bn);
  core::Error fail(core::Error err);
  core::Error spill();
  core::Error copySpool();

  int fd_;
  ZipOptions opts_;
  uint64_t offset_ = 0;
  uint64_t written_ = 0;  // bytes handed to fd
  uint64_t kicked_ = 0;   // bytes whose disk writes were started
  std::vector<char> buffer_;
  std::vector<char> central_;
  core::UniqueFd spool_;
  uint64_t spooled_ = 0;
  uint64_t entryCount_ = 0;
  std::unique_ptr<Entry> current_;
  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
  std::unique_ptr<EntrySink> sink_;
  bool closed_ = false;
  core::Error err_;
};

// True when name is valid UTF-8 that is not plain ASCII: such names get the
// UTF-8 flag (bit 11).
bool NeedsUTF8Flag(const std::string& name);

}  // namespace backup
