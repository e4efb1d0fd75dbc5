#include "storage/zip_reader.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>

namespace storage {
namespace {

// The errno behind a libzip failure that is the system's or the process's
// rather than the archive's (memory above all), 0 for the archive's own.
int systemCause(const zip_error_t* ze) {
  if (zip_error_code_zip(ze) == ZIP_ER_MEMORY) return ENOMEM;
  switch (zip_error_system_type(ze)) {
    case ZIP_ET_SYS:
      return zip_error_code_system(ze);
    case ZIP_ET_ZLIB:
      return zip_error_code_system(ze) == Z_MEM_ERROR ? ENOMEM : 0;
    default:
      return 0;
  }
}

// libzip's text, with the errno behind it when there is one.
core::Error zipFailure(std::string text, const zip_error_t* ze) {
  int cause = systemCause(ze);
  if (cause == 0) return core::New(std::move(text));
  return core::WithText(std::move(text), core::Errno("zip", "", cause));
}

// The failure of a libzip call that answers with a code only.
core::Error zipError(int code, int sys = 0) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_error_set(&ze, code, sys);
  core::Error err = zipFailure(zip_error_strerror(&ze), &ze);
  zip_error_fini(&ze);
  return err;
}

}  // namespace

ZipEntryReader::~ZipEntryReader() {
  if (f_) zip_fclose(f_);
}

core::Result<size_t> ZipEntryReader::Read(char* buf, size_t n) {
  zip_int64_t got = zip_fread(f_, buf, n);
  if (got < 0) return zipFailure("read " + name_ + ": " + zip_file_strerror(f_), zip_file_get_error(f_));
  return static_cast<size_t>(got);
}

core::Error ZipEntryReader::Close() {
  struct zip_file* f = f_;
  f_ = nullptr;
  int rc = zip_fclose(f);
  if (rc != 0) return core::Wrap("close " + name_, zipError(rc));
  return {};
}

ZipReader::ZipReader(struct zip* za, int fd) : za_(za), fd_(fd) {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  count_ = n < 0 ? 0 : static_cast<uint64_t>(n);
}

ZipReader::~ZipReader() { zip_discard(za_); }

// Through a stream of our own over the handle rather than zip_fdopen,
// which would take a second handle (a dup) and keep only libzip's code of
// a failure, not the errno behind it.
core::Result<std::unique_ptr<ZipReader>> ZipReader::Open(core::UniqueFd fd, bool checkHeaders) {
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return core::Errno("seek", "", errno);
  FILE* fp = ::fdopen(fd.get(), "rb");
  if (!fp) return zipError(ZIP_ER_OPEN, errno);
  const int archiveFd = fd.release();  // the stream owns it now
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &ze);
  if (!src) {
    ::fclose(fp);
    core::Error err = zipFailure(zip_error_strerror(&ze), &ze);
    zip_error_fini(&ze);
    return err;
  }
  struct zip* za = zip_open_from_source(src, ZIP_RDONLY | (checkHeaders ? ZIP_CHECKCONS : 0), &ze);
  if (!za) {
    zip_source_free(src);  // closes the stream
    core::Error err = zipFailure(zip_error_strerror(&ze), &ze);
    zip_error_fini(&ze);
    return err;
  }
  zip_error_fini(&ze);
  return std::unique_ptr<ZipReader>(new ZipReader(za, archiveFd));
}

std::string ZipReader::Name(uint64_t i) const {
  const char* n = zip_get_name(za_, i, ZIP_FL_ENC_RAW);
  return n ? n : "";
}

bool ZipReader::IsSymlink(uint64_t i) const {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za_, i, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && S_ISLNK((attr >> 16) & 0xFFFF);
}

core::Result<ZipEntryFacts> ZipReader::Facts(uint64_t i) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, i, ZIP_FL_UNCHANGED, &st) != 0) {
    return zipFailure("stat " + Name(i) + ": " + zip_strerror(za_), zip_get_error(za_));
  }
  ZipEntryFacts f;
  if (st.valid & ZIP_STAT_COMP_METHOD) f.Method = st.comp_method;
  if (st.valid & ZIP_STAT_CRC) f.CRC = st.crc;
  if (st.valid & ZIP_STAT_COMP_SIZE) f.Compressed = st.comp_size;
  if (st.valid & ZIP_STAT_SIZE) f.Uncompressed = st.size;
  return f;
}

core::Result<std::unique_ptr<ZipEntryReader>> ZipReader::OpenEntry(uint64_t i) const {
  struct zip_file* f = zip_fopen_index(za_, i, 0);
  std::string name = Name(i);
  if (!f) return zipFailure("open " + name + ": " + zip_strerror(za_), zip_get_error(za_));
  return std::make_unique<ZipEntryReader>(f, name);
}

}  // namespace storage
