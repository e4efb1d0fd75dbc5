#include "storage/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace storage {
namespace {

core::Error zipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return core::New(text);
}

}  // namespace

ZipEntryReader::~ZipEntryReader() {
  if (f_) zip_fclose(f_);
}

core::Result<size_t> ZipEntryReader::Read(char* buf, size_t n) {
  zip_int64_t got = zip_fread(f_, buf, n);
  if (got < 0) return core::New("read " + name_ + ": " + zip_file_strerror(f_));
  return static_cast<size_t>(got);
}

core::Error ZipEntryReader::Close() {
  struct zip_file* f = f_;
  f_ = nullptr;
  int rc = zip_fclose(f);
  if (rc != 0) return core::Wrap("close " + name_, zipError(rc));
  return {};
}

ZipReader::ZipReader(struct zip* za) : za_(za) {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  count_ = n < 0 ? 0 : static_cast<uint64_t>(n);
}

ZipReader::~ZipReader() { zip_discard(za_); }

core::Result<std::unique_ptr<ZipReader>> ZipReader::Open(core::UniqueFd fd) {
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return core::Errno("seek", "", errno);
  int code = 0;
  struct zip* za = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (!za) return zipError(code);
  fd.release();  // libzip owns it now
  return std::unique_ptr<ZipReader>(new ZipReader(za));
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

core::Result<std::unique_ptr<ZipEntryReader>> ZipReader::OpenEntry(uint64_t i) const {
  struct zip_file* f = zip_fopen_index(za_, i, 0);
  std::string name = Name(i);
  if (!f) return core::New("open " + name + ": " + zip_strerror(za_));
  return std::make_unique<ZipEntryReader>(f, name);
}

}  // namespace storage
