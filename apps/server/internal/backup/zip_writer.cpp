#include "backup/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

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

struct ZipWriter::Deflater {
  z_stream zs{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

ZipWriter::ZipWriter(int fd, int level) : fd_(fd), level_(level), deflater_(std::make_unique<Deflater>()) {
  buffer_.reserve(kBufferSize);
}

ZipWriter::~ZipWriter() = default;

core::Error ZipWriter::fail(core::Error err) {
  if (!err_) err_ = err;
  return err_;
}

core::Error ZipWriter::flushBuffer() {
  if (auto err = writeDirect(buffer_.data(), buffer_.size())) return err;
  buffer_.clear();
  return {};
}

core::Error ZipWriter::writeDirect(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(core::Errno("write archive", "", errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

core::Error ZipWriter::put(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  offset_ += n;
  // Large stored chunks skip the buffer: one copy less.
  if (n >= kDirectWrite) {
    if (auto err = flushBuffer()) return err;
    return writeDirect(p, n);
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

core::Error ZipWriter::deflateInto(const char* data, size_t n, int flush) {
  z_stream& zs = deflater_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = static_cast<uInt>(n);
  for (;;) {
    if (buffer_.size() == kBufferSize) {
      if (auto err = flushBuffer()) return err;
    }
    size_t before = buffer_.size();
    buffer_.resize(kBufferSize);
    zs.next_out = reinterpret_cast<Bytef*>(buffer_.data() + before);
    zs.avail_out = static_cast<uInt>(kBufferSize - before);
    int rc = deflate(&zs, flush);
    size_t produced = kBufferSize - before - zs.avail_out;
    buffer_.resize(before + produced);
    offset_ += produced;
    current_->compressed += produced;
    if (rc == Z_STREAM_ERROR) return fail(core::New("deflate failed"));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return {};
    }
  }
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

  if (e->header.Method == kMethodDeflate) {
    z_stream& zs = deflater_->zs;
    int rc = deflater_->ready ? deflateReset(&zs)
                              : deflateInit2(&zs, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fail(core::New("deflate init failed"));
    deflater_->ready = true;
  }
  e->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  current_ = std::move(e);
  return {};
}

core::Error ZipWriter::Write(const char* data, size_t n) {
  if (err_) return err_;
  if (!current_ || closed_) return fail(core::New("zip write outside an entry"));
  if (n == 0) return {};
  if (current_->directory) return fail(core::New("zip directory entry holds no data"));
  // zlib takes at most 4 GiB - 1 per call.
  while (n > 0) {
    size_t take = n > (1u << 30) ? (1u << 30) : n;
    current_->crc = static_cast<uint32_t>(crc32(current_->crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(take)));
    current_->uncompressed += take;
    if (current_->header.Method == kMethodDeflate) {
      if (auto err = deflateInto(data, take, Z_NO_FLUSH)) return err;
    } else {
      current_->compressed += take;
      if (auto err = put(data, take)) return err;
    }
    data += take;
    n -= take;
  }
  return {};
}

core::Error ZipWriter::finishEntry() {
  if (!current_) return {};
  Entry& e = *current_;
  if (!e.directory && e.header.Method == kMethodDeflate) {
    if (auto err = deflateInto(nullptr, 0, Z_FINISH)) return err;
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
  ++entryCount_;
  current_.reset();
  return {};
}

core::Error ZipWriter::Close() {
  if (err_) return err_;
  if (closed_) return fail(core::New("zip writer is closed"));
  if (auto err = finishEntry()) return err;
  closed_ = true;

  uint64_t cdOffset = offset_;
  uint64_t cdSize = central_.size();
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
