#include "core/quote.h"

#include <cstdint>

namespace core {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  uint32_t v;
  // The smallest value that needs n bytes; anything lower is overlong. C1 81 gives v = 0x41 with n
  // = 2, below 0x80, and is refused.
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to b(n - 1) without a bound of its own.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Printable outside ASCII: everything but C1 controls, format and separator
// characters, private use and noncharacters.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0 || cp == 0xAD) return false;
  if (cp == 0x061C || cp == 0x180E) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  // Everything from U+E0000 up is escaped, which covers the tag characters and the private-use
  // planes 15 and 16.
  if (cp >= 0xE0000) return false;
  return true;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte takes the top bits and the continuation byte the low six: U+0085 becomes C2
    // 85.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes the highest nibble first and keeps leading zeros: 0x85 with 4 digits gives 0085.
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = decodeUTF8(text, i, &cp);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      // Moves on by one byte, not by the length the lead byte announced, so nothing after it is
      // lost.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

Result<std::string> Unquote(std::string_view q) {
  const Error bad = New("invalid syntax");
  // A lone quote is both front and back, so the size test is what refuses it; it also keeps
  // q.size() - 2 from wrapping.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return bad;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"' || c == '\n') return bad;
    if (c != '\\') {
      // Bytes outside an escape are copied without a UTF-8 check.
      out += c;
      ++i;
      continue;
    }
    if (++i >= q.size()) return bad;
    char e = q[i++];
    int digits = 0;
    switch (e) {
      // continue here resumes the outer loop; only the hex escapes break out to the code after the
      // switch.
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default:
        if (e >= '0' && e <= '7') {
          // The first octal digit is already consumed, so two more must follow. \101 runs through
          // 1, 8 and 65, the letter A; \400 reaches 256 and is refused because it does not fit a
          // byte.
          if (i + 2 > q.size()) return bad;
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            char d = q[i++];
            if (d < '0' || d > '7') return bad;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 0xFF) return bad;
          out += static_cast<char>(v);
          continue;
        }
        return bad;
    }
    if (i + static_cast<size_t>(digits) > q.size()) return bad;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      int h = hexValue(q[i++]);
      if (h < 0) return bad;
      // Eight hex digits fill 32 bits exactly, so v cannot overflow.
      v = v * 16 + static_cast<uint32_t>(h);
    }
    if (e == 'x') {
      // Writes one raw byte, so the result may be invalid UTF-8, just as the text given to Quote
      // may have been.
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad;
      appendUTF8(out, v);
    }
  }
  return out;
}

}  // namespace core
