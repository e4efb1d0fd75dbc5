#include "backup/zip_writer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backup/block_deflate.h"
#include "core/time.h"

namespace backup {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;

constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // ZIP64
constexpr uint16_t kCreatorFAT = 0;
constexpr uint16_t kCreatorUnix = 3;
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTimestamp = 0x5455;

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;
// Deflate can grow incompressible data a little, so an entry expected this
// close to 4 GiB is treated as one that may pass it.
constexpr uint64_t kZip64Hint = kMax32 - kMax32 / 128;

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kDirectWrite = 32 * 1024;
constexpr uint64_t kWritebackStep = 8u << 20;
constexpr uint64_t kPage = 4096;
// Central directory records past this much go to the spool file, if any.
constexpr size_t kCentralInMemory = 1u << 20;

// An entry expected to hold at most this much is deflated in one piece by
// libdeflate, about twice as fast as zlib's deflate at the same ratio. The
// whole entry is held in memory, so this bound (twice, with the compressed
// copy) is what the writer's memory grows to. A larger entry, or one that
// grows past it, is deflated in blocks on a few threads (block_deflate.h).
constexpr size_t kWholeEntry = 8u << 20;

void le16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, uint64_t v) {
  le16(out, v & 0xFFFF);
  le16(out, (v >> 16) & 0xFFFF);
}
void le64(std::string& out, uint64_t v) {
  le32(out, v & kMax32);
  le32(out, v >> 32);
}

// MS-DOS date and time of a Unix instant (UTC). The format starts in 1980
// and ends in 2107; instants outside are clamped to its ends.
void dosTime(int64_t unix, uint16_t* date, uint16_t* time) {
  int64_t days = unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400);
  int64_t secs = unix - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  core::CivilFromDays(days, &y, &m, &d);
  if (y < 1980) {
    *date = (1 << 5) | 1;
    *time = 0;
    return;
  }
  if (y > 2107) {
    *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *date = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  *time = static_cast<uint16_t>(((secs / 3600) << 11) | (((secs / 60) % 60) << 5) | ((secs % 60) / 2));
}

}  // namespace

bool NeedsUTF8Flag(const std::string& name) {
  bool ascii = true;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  size_t n = name.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return !ascii;
}

core::Result<ZipHeader> FileInfoHeader(const struct stat& st) {
  if (st.st_size < 0) return core::New("file information has a negative size");
  ZipHeader h;
  h.Mode = static_cast<uint32_t>(st.st_mode);
  h.Modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  h.SizeHint = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  h.Method = S_ISDIR(st.st_mode) ? kMethodStore : kMethodDeflate;
  return h;
}

struct ZipWriter::Entry {
  ZipHeader header;
  bool directory = false;
  bool zip64Local = false;
  uint16_t flags = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  std::string extra;  // extended timestamp, if any
  uint64_t offset = 0;
  uint32_t crc = 0;
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
};

// A byte buffer that grows without zero-filling and keeps its memory from
// one entry to the next.
struct RawBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t capacity = 0;

  void reserve(size_t n) {
    if (n <= capacity) return;
    size_t grown = std::max(n, std::min(capacity * 2, kWholeEntry + kWholeEntry / 8));
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }
  void append(const char* p, size_t n) {
    reserve(size + n);
    std::memcpy(data.get() + size, p, n);
    size += n;
  }
};

struct ZipWriter::Deflater {
  libdeflate_compressor* whole = nullptr;
  // The current deflated entry is held whole (in input) until it is
  // finished, unless it goes through blocks.
  bool streaming = false;
  RawBuffer input;
  RawBuffer output;
  std::unique_ptr<BlockDeflater> blocks;  // made for the first large entry

  ~Deflater() {
    if (whole) libdeflate_free_compressor(whole);
  }
};

// The compressed bytes of the current entry, counted on their way out.
class ZipWriter::EntrySink : public ByteSink {
 public:
  explicit EntrySink(ZipWriter& w) : w_(w) {}
  core::Error Write(const char* data, size_t n) override {
    w_.current_->compressed += n;
    return w_.put(data, n);
  }

 private:
  ZipWriter& w_;
};

ZipWriter::ZipWriter(int fd, ZipOptions opts)
    : fd_(fd), opts_(opts), deflater_(std::make_unique<Deflater>()), sink_(std::make_unique<EntrySink>(*this)) {
  buffer_.reserve(kBufferSize);
}

ZipWriter::~ZipWriter() = default;

core::Error ZipWriter::fail(core::Error err) {
  if (!err_) err_ = err;
  return err_;
}

core::Error ZipWriter::flushBuffer() {
  if (auto err = writeDirect(buffer_.data(), buffer_.size(), nullptr, 0)) return err;
  buffer_.clear();
  return {};
}

core::Error ZipWriter::writeDirect(const char* a, size_t an, const char* b, size_t bn) {
  struct iovec parts[2] = {{const_cast<char*>(a), an}, {const_cast<char*>(b), bn}};
  struct iovec* iov = parts;
  int count = 2;
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    ssize_t w = ::writev(fd_, iov, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(core::Errno("write archive", "", errno));
    }
    written_ += static_cast<uint64_t>(w);
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      size_t step = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<char*>(iov->iov_base) + step;
      iov->iov_len -= step;
      left -= step;
      if (iov->iov_len == 0 && left > 0) {
        ++iov;
        --count;
      }
    }
  }
  // The archive is flushed to disk when it is complete; starting the disk
  // writes of what is written so far on the way lets them overlap reading
  // and compressing, instead of all waiting for that flush. Only a hint:
  // a descriptor that cannot take it (a pipe) is written all the same.
  if (written_ - kicked_ >= kWritebackStep) {
    (void)::sync_file_range(fd_, static_cast<off_t>(kicked_), static_cast<off_t>(written_ - kicked_),
                            SYNC_FILE_RANGE_WRITE);
    kicked_ = written_;
  }
  return {};
}

core::Error ZipWriter::put(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  offset_ += n;
  // Large chunks skip the buffer: one copy less. They go out together with
  // what is buffered, up to a page boundary of the file, and the rest waits
  // in the buffer: writes that start and end on page boundaries cost the
  // kernel markedly less than ones that straddle them.
  if (n >= kDirectWrite) {
    const uint64_t end = written_ + buffer_.size() + n;
    const size_t now = n - static_cast<size_t>(end % kPage);
    if (auto err = writeDirect(buffer_.data(), buffer_.size(), p, now)) return err;
    buffer_.assign(p + now, p + n);
    return {};
  }
  while (n > 0) {
    size_t room = kBufferSize - buffer_.size();
    size_t take = n < room ? n : room;
    buffer_.insert(buffer_.end(), p, p + take);
    p += take;
    n -= take;
    if (buffer_.size() == kBufferSize) {
      if (auto err = flushBuffer()) return err;
    }
  }
  return {};
}

core::Error ZipWriter::CreateEntry(const ZipHeader& header) {
  if (err_) return err_;
  if (closed_) return fail(core::New("zip writer is closed"));
  if (header.Name.size() > kMax16) return fail(core::New("zip entry name is too long"));
  if (header.Method != kMethodStore && header.Method != kMethodDeflate) {
    return fail(core::New("unsupported zip method"));
  }
  if (auto err = finishEntry()) return err;

  auto e = std::make_unique<Entry>();
  e->header = header;
  e->directory = !header.Name.empty() && header.Name.back() == '/';
  if (e->directory) e->header.Method = kMethodStore;
  e->offset = offset_;
  e->zip64Local = !e->directory && header.SizeHint >= kZip64Hint;
  if (!e->directory) e->flags |= kFlagDescriptor;
  if (NeedsUTF8Flag(header.Name)) e->flags |= kFlagUTF8;
  if (header.Modified) {
    dosTime(*header.Modified, &e->date, &e->time);
    int64_t t = *header.Modified;
    // The field holds 32 bits; an instant it cannot hold is left out rather
    // than written wrong.
    if (t >= 0 && static_cast<uint64_t>(t) <= kMax32) {
      le16(e->extra, kExtraTimestamp);
      le16(e->extra, 5);
      e->extra.push_back(1);
      le32(e->extra, static_cast<uint64_t>(t));
    }
  }

  std::string local;
  le32(local, kLocalSig);
  le16(local, e->zip64Local ? kVersion45 : kVersion20);
  le16(local, e->flags);
  le16(local, e->header.Method);
  le16(local, e->time);
  le16(local, e->date);
  le32(local, 0);  // CRC-32: in the data descriptor
  le32(local, e->zip64Local ? kMax32 : 0);
  le32(local, e->zip64Local ? kMax32 : 0);
  le16(local, header.Name.size());
  size_t extraLen = e->extra.size() + (e->zip64Local ? 20 : 0);
  le16(local, extraLen);
  local += header.Name;
  if (e->zip64Local) {
    le16(local, kExtraZip64);
    le16(local, 16);
    le64(local, 0);
    le64(local, 0);
  }
  local += e->extra;
  if (auto err = put(local.data(), local.size())) return err;

  e->crc = 0;
  const bool deflated = e->header.Method == kMethodDeflate && !e->directory;
  const bool whole = header.SizeHint <= kWholeEntry;
  current_ = std::move(e);
  if (deflated) {
    deflater_->input.size = 0;
    deflater_->streaming = false;
    if (!whole || !wholeCompressor()) return startStream();
  }
  return {};
}

bool ZipWriter::wholeCompressor() {
  if (!deflater_->whole && opts_.Level >= 1) deflater_->whole = libdeflate_alloc_compressor(std::min(opts_.Level, 12));
  return deflater_->whole != nullptr;
}

core::Error ZipWriter::startStream() {
  Deflater& d = *deflater_;
  if (!d.blocks) {
    d.blocks = std::make_unique<BlockDeflater>(opts_.Level, opts_.Threads > 0 ? opts_.Threads : DeflateThreads());
  }
  d.blocks->Begin(*sink_);
  d.streaming = true;
  // Data held for a whole-entry deflate goes into the blocks first.
  if (d.input.size > 0) {
    size_t held = d.input.size;
    d.input.size = 0;
    if (auto err = d.blocks->Write(d.input.data.get(), held)) return fail(err);
  }
  return {};
}

core::Error ZipWriter::finishWhole() {
  Deflater& d = *deflater_;
  size_t bound = libdeflate_deflate_compress_bound(d.whole, d.input.size);
  d.output.size = 0;
  d.output.reserve(bound);
  size_t n = libdeflate_deflate_compress(d.whole, d.input.data.get(), d.input.size, d.output.data.get(), bound);
  if (n == 0) return fail(core::New("deflate failed"));
  current_->compressed += n;
  d.input.size = 0;
  return put(d.output.data.get(), n);
}

core::Error ZipWriter::Write(const char* data, size_t n) {
  if (err_) return err_;
  if (!current_ || closed_) return fail(core::New("zip write outside an entry"));
  if (n == 0) return {};
  if (current_->directory) return fail(core::New("zip directory entry holds no data"));
  current_->crc = libdeflate_crc32(current_->crc, data, n);
  current_->uncompressed += n;
  if (current_->header.Method != kMethodDeflate) {
    current_->compressed += n;
    return put(data, n);
  }
  Deflater& d = *deflater_;
  if (!d.streaming) {
    if (d.input.size + n <= kWholeEntry) {
      d.input.append(data, n);
      return {};
    }
    // More than the entry was expected to hold: blocks from here on.
    if (auto err = startStream()) return err;
  }
  if (auto err = d.blocks->Write(data, n)) return fail(err);
  return {};
}

core::Error ZipWriter::finishEntry() {
  if (!current_) return {};
  Entry& e = *current_;
  if (!e.directory && e.header.Method == kMethodDeflate) {
    core::Error err = deflater_->streaming ? deflater_->blocks->Finish() : finishWhole();
    if (err) return fail(err);
  }
  bool big = e.zip64Local || e.uncompressed >= kMax32 || e.compressed >= kMax32;
  if (!e.directory) {
    std::string dd;
    le32(dd, kDescriptorSig);
    le32(dd, e.crc);
    if (big) {
      le64(dd, e.compressed);
      le64(dd, e.uncompressed);
    } else {
      le32(dd, e.compressed);
      le32(dd, e.uncompressed);
    }
    if (auto err = put(dd.data(), dd.size())) return err;
  }

  // Central directory record. Sizes go into the ZIP64 field whenever the
  // local header or the descriptor used 64-bit sizes, so that every reader
  // sees the same widths in both places.
  bool sizes64 = big;
  bool offset64 = e.offset >= kMax32;
  std::string z64;
  if (sizes64) {
    le64(z64, e.uncompressed);
    le64(z64, e.compressed);
  }
  if (offset64) le64(z64, e.offset);
  bool zip64 = !z64.empty();
  bool hasInfo = e.header.Mode != 0;
  uint16_t version = zip64 ? kVersion45 : kVersion20;
  uint16_t creator = hasInfo ? kCreatorUnix : kCreatorFAT;
  uint32_t external = 0;
  if (hasInfo) {
    external = e.header.Mode << 16;
    if (S_ISDIR(e.header.Mode)) external |= 0x10;
    if ((e.header.Mode & S_IWUSR) == 0) external |= 0x01;
  }

  std::string c;
  c.reserve(46 + e.header.Name.size() + e.extra.size() + z64.size() + 4);
  le32(c, kCentralSig);
  le16(c, (creator << 8) | version);
  le16(c, version);
  le16(c, e.flags);
  le16(c, e.header.Method);
  le16(c, e.time);
  le16(c, e.date);
  le32(c, e.crc);
  le32(c, sizes64 ? kMax32 : e.compressed);
  le32(c, sizes64 ? kMax32 : e.uncompressed);
  le16(c, e.header.Name.size());
  le16(c, e.extra.size() + (zip64 ? z64.size() + 4 : 0));
  le16(c, 0);  // comment
  le16(c, 0);  // disk
  le16(c, 0);  // internal attributes
  le32(c, external);
  le32(c, offset64 ? kMax32 : e.offset);
  c += e.header.Name;
  if (zip64) {
    le16(c, kExtraZip64);
    le16(c, z64.size());
    c += z64;
  }
  c += e.extra;
  central_.insert(central_.end(), c.begin(), c.end());
  if (spool_.valid() && central_.size() >= kCentralInMemory) {
    if (auto err = spill()) return err;
  }
  ++entryCount_;
  current_.reset();
  return {};
}

void ZipWriter::SpoolCentralDirectory(core::UniqueFd spool) {
  if (spooled_ == 0) spool_ = std::move(spool);
}

core::Error ZipWriter::spill() {
  const char* p = central_.data();
  size_t n = central_.size();
  while (n > 0) {
    ssize_t w = ::write(spool_.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(core::Errno("write central directory spool", "", errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  spooled_ += central_.size();
  central_.clear();
  return {};
}

core::Error ZipWriter::copySpool() {
  if (spooled_ == 0) return {};
  std::vector<char> chunk(kCentralInMemory);
  for (uint64_t done = 0; done < spooled_;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), spooled_ - done));
    ssize_t r = ::pread(spool_.get(), chunk.data(), want, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(core::Errno("read central directory spool", "", r < 0 ? errno : EIO));
    if (auto err = put(chunk.data(), static_cast<size_t>(r))) return err;
    done += static_cast<uint64_t>(r);
  }
  spool_.reset();
  return {};
}

core::Error ZipWriter::Close() {
  core::Error err = finishArchive();
  // The deflate threads end with the archive, whatever became of it.
  deflater_->blocks.reset();
  return err;
}

core::Error ZipWriter::finishArchive() {
  if (err_) return err_;
  if (closed_) return fail(core::New("zip writer is closed"));
  if (auto err = finishEntry()) return err;
  closed_ = true;

  uint64_t cdOffset = offset_;
  uint64_t cdSize = spooled_ + central_.size();
  if (auto err = copySpool()) return err;
  if (auto err = put(central_.data(), central_.size())) return err;
  std::vector<char>().swap(central_);

  bool zip64 = entryCount_ >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32;
  std::string end;
  if (zip64) {
    uint64_t end64Offset = offset_;
    le32(end, kEnd64Sig);
    le64(end, 44);
    le16(end, (kCreatorUnix << 8) | kVersion45);
    le16(end, kVersion45);
    le32(end, 0);
    le32(end, 0);
    le64(end, entryCount_);
    le64(end, entryCount_);
    le64(end, cdSize);
    le64(end, cdOffset);
    le32(end, kEnd64LocatorSig);
    le32(end, 0);
    le64(end, end64Offset);
    le32(end, 1);
  }
  le32(end, kEndSig);
  le16(end, 0);
  le16(end, 0);
  le16(end, zip64 ? kMax16 : entryCount_);
  le16(end, zip64 ? kMax16 : entryCount_);
  le32(end, zip64 ? kMax32 : cdSize);
  le32(end, zip64 ? kMax32 : cdOffset);
  le16(end, 0);
  if (auto err = put(end.data(), end.size())) return err;
  return flushBuffer();
}

}  // namespace backup
