/*
 * Turns a level, a message and key/value pairs into one text line and hands it to a replaceable
 * sink or to standard error. Info, Warn and Error go through Write, which puts the local time in
 * front of what FormatRecord builds. FormatRecord passes each value through QuoteValue, which
 * escapes just those that NeedsQuoting picks out. Output and the replacement of the sink share one
 * mutex, so lines written here do not interleave.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace core::log {
namespace {

// Guards g_sink and is held while the line is put out, so a sink must not log or call SetOutput:
// that would lock the mutex twice on one thread.
std::mutex g_mu;
std::function<void(const std::string&)> g_sink;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n;
  uint32_t r;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Well-formed bits can still be invalid: C0 80 gives r = 0 with n = 2, an overlong form.
  // Surrogates and values above U+10FFFF are refused too.
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *rune = r;
  return n;
}

// Printable in the sense of a terminal: no C0/C1 controls, no DEL, no
// invisible format or separator characters apart from the plain blank.
bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of each plane, such as U+FFFE and U+1FFFF, are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return true;
    // A backslash does not ask for quotes by itself; Quote doubles it once something else in the
    // value does.
    if (r == ' ' || r == '=' || r == '"' || !Printable(r)) return true;
    i += n;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      // Steps over the bad byte alone, so that valid text right after it is still decoded.
      ++i;
      continue;
    }
    switch (r) {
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
        if (r == ' ' || Printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

void Write(std::string_view level, std::string_view msg, std::initializer_list<Field> fields) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, so threads logging at once do not share a buffer.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + FormatRecord(level, msg, fields) + "\n";
  // Taken after the line is built, so formatting holds up no other thread; lines may therefore
  // come out slightly out of stamp order.
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

std::string QuoteValue(std::string_view value) { return NeedsQuoting(value) ? Quote(value) : std::string(value); }

std::string FormatRecord(std::string_view level, std::string_view msg, std::initializer_list<Field> fields) {
  std::string line(level);
  line += ' ';
  line += msg;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += QuoteValue(f.value);
  }
  return line;
}

void Info(std::string_view msg, std::initializer_list<Field> fields) { Write("INFO", msg, fields); }
void Warn(std::string_view msg, std::initializer_list<Field> fields) { Write("WARN", msg, fields); }
void Error(std::string_view msg, std::initializer_list<Field> fields) { Write("ERROR", msg, fields); }

void SetOutput(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace core::log
