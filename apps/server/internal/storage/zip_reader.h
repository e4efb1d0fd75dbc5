// Reading archives through libzip (internal to the package).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/files.h"
#include "core/result.h"

struct zip;
struct zip_file;

namespace storage {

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

class ZipReader {
 public:
  // Takes the open archive file.
  static core::Result<std::unique_ptr<ZipReader>> Open(core::UniqueFd fd);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  uint64_t Count() const { return count_; }
  // The name as stored, bytes unchanged.
  std::string Name(uint64_t i) const;
  bool IsSymlink(uint64_t i) const;
  core::Result<std::unique_ptr<ZipEntryReader>> OpenEntry(uint64_t i) const;

 private:
  explicit ZipReader(struct zip* za);
  struct zip* za_;
  uint64_t count_ = 0;
};

}  // namespace storage
