// Text normalisation of the catalog's sort and search keys.
#include "persistence/text.h"

#include <locale.h>
#include <wctype.h>

#include <utility>

namespace persistence {

namespace {

// Decodes the UTF-8 sequence at text[i]: its code point and length, or a
// length of 0 when the bytes there are not valid UTF-8.
std::pair<char32_t, size_t> decodeRune(std::string_view text, size_t i) {
  // The bytes are read as unsigned, because a plain char may be negative and would then fail the
  // range tests.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t cp, min;
  // The high bits of the first byte give the length, the rest the top bits of the code point. min
  // is the smallest value that needs that length.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid, and the loop below may not read past it.
  if (i + n > text.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, values above the Unicode range and surrogates. The bytes C0 80 decode
  // to 0, which is below the minimum of 0x80 for two bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// The inverse of decodeRune, without checks of its own. 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 |
// 0x29.
void appendRune(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Characters with the Unicode White_Space property.
bool isSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string lowerText(std::string_view text) {
  // Created once and kept for the life of the process. If it cannot be created, only ASCII letters
  // are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = decodeRune(text, i);
    // An invalid byte is copied as it is, and decoding resumes at the next one.
    if (n == 0) {
      out.push_back(text[i]);
      i += 1;
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    appendRune(&out, cp);
    i += n;
  }
  return out;
}

std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, n] = decodeRune(text, begin);
    if (n == 0 || !isSpace(cp)) break;
    begin += n;
  }
  size_t end = begin;  // one past the last character that is not white space
  // For " a b " begin is 1; end moves to 2 after the a and to 4 after the b, which leaves "a b".
  // Text of nothing but white space gives an empty string.
  for (size_t i = begin; i < text.size();) {
    auto [cp, n] = decodeRune(text, i);
    const bool space = n != 0 && isSpace(cp);
    // An invalid byte counts as text, so it is kept and moves the scan on by one.
    i += n == 0 ? 1 : n;
    if (!space) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace persistence
