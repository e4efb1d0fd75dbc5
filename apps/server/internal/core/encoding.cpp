/*
 * Converts bytes to and from text, and builds digests and random identifiers on OpenSSL. The
 * one-shot SHA-256 functions feed their input through the incremental Sha256 class, and an
 * identifier is a run of random bytes put through the hex encoder. Failures of decoding and of the
 * random source come back as error results, which NewID hands on unchanged.
 */
#include "core/encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace core {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Results are positions in kAlphabet, so the two must change together; -1 marks any other
// character, '=' included.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string Base64URLEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts keep a byte of 0x80 or more from sign-extending over its neighbours. "foo"
    // packs to 0x666F6F, whose 6-bit groups 25, 38, 61 and 47 give "Zm9v".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int v = DecodeChar(in[i]);
    if (v < 0) return New("illegal base64 data at input byte " + std::to_string(i));
    // Used bits fall off the top of the unsigned accumulator; only the low bits counted by bits
    // still matter. "Zg" gathers 12, emits 8 as "f" and drops the last 4.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // A single leftover character holds 6 bits, too few for a byte, while 2 or 3 leftovers yield 1
  // or 2 bytes.
  if (in.size() % 4 == 1) return New("illegal base64 data at input byte " + std::to_string(in.size() - 1));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Sha256::Finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // The buffer fits OpenSSL's largest digest; len cuts it to the 32 bytes of SHA-256.
  EVP_DigestFinal_ex(impl_->ctx, md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string SHA256(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Finish();
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return New("read random bytes: the cryptographic random source failed");
  }
  return out;
}

Result<std::string> NewID(std::string_view prefix, size_t bytes) {
  auto raw = RandomBytes(bytes);
  if (!raw) return raw.error();
  std::string id(prefix);
  id += '-';
  id += HexEncode(*raw);
  return id;
}

}  // namespace core
