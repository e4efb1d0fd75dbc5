// Byte encodings, digests and random identifiers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// Base64 with the URL alphabet and no padding.
std::string Base64URLEncode(std::string_view bytes);
// Refuses padding, characters outside the URL alphabet and impossible lengths;
// the error text says which byte offset is at fault.
Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view bytes);

// The 32 raw bytes of SHA-256 of data.
std::string SHA256(std::string_view data);
// SHA-256 as 64 lower-case hexadecimal characters.
std::string SHA256Hex(std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // Raw 32 bytes; the object may not be updated afterwards.
  std::string Finish();
  std::string FinishHex() { return HexEncode(Finish()); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// prefix, "-" and 2*bytes lower-case hexadecimal digits of random bytes:
// NewID("backup", 16) for jobs, NewID("task") and the other 24-digit ids.
Result<std::string> NewID(std::string_view prefix, size_t bytes = 12);

}  // namespace core
