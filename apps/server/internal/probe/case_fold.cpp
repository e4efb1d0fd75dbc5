/*
 * Folds the case of UTF-8 text and trims white space from its ends, working on code points and
 * tolerating malformed bytes. foldCase decodes each sequence, looks its code point up in a table
 * of runs and encodes the result into a new string. trimUnicodeSpace decodes forwards from the
 * front and, through startBefore, backwards from the end, and returns a view into its input. Both
 * rely on decode returning 0 for a malformed sequence, which foldCase copies byte by byte and
 * which stops the trimming.
 */
#include "probe/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace probe {
namespace {

// Shifts every step-th code point from first to last by delta. With first 0x100, last 0x12e, delta
// 1 and step 2, 0x102 becomes 0x103 and 0x101 stays. step must not be 0, since the lookup divides
// by it.
struct FoldRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t step;
};

// The simple case folding of the Unicode database, regenerated with
// gen_case_fold.py when the Unicode version moves on.
constexpr FoldRun kFoldRuns[] = {
#include "probe/case_fold_table.inc"
};

// The binary search finds the first run that starts after c, so the run before it is the only
// candidate. This needs the table sorted by first, with no overlapping runs.
char32_t foldCodePoint(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const FoldRun* end = std::end(kFoldRuns);
  const FoldRun* run =
      std::upper_bound(std::begin(kFoldRuns), end, c, [](char32_t v, const FoldRun& r) { return v < r.first; });
  if (run == std::begin(kFoldRuns)) return c;
  --run;
  // Inside the range but off the step means that c has no folding in this run.
  if (c > run->last || (c - run->first) % run->step != 0) return c;
  // Signed arithmetic, because a folding can go down: U+1E9E becomes U+00DF, a delta of -7615.
  return static_cast<char32_t>(static_cast<int32_t>(c) + run->delta);
}

// Decodes one well-formed UTF-8 sequence at s[i]: its length, or 0 when the
// bytes there are not one (overlong forms and surrogates included).
size_t decode(std::string_view s, size_t i, char32_t* out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t n;
  char32_t c;
  char32_t min;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut short at the end is never
  // read past.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: 0xc3 0x89 gives 3 << 6 | 9 = 0xc9.
    c = (c << 6) | (byte(i + k) & 0x3f);
  }
  // min is the smallest value that needs n bytes, which catches overlong forms. The bytes ed a0 80
  // give 0xd800, a surrogate, and are refused here as well.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *out = c;
  return n;
}

// Does not check c, which must be a valid code point. The result can differ in length from the
// input sequence: U+1E9E takes three bytes, its folding two.
void encode(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The start of the code point that ends just before s[end], or end itself
// when the bytes there are no well-formed sequence.
size_t startBefore(std::string_view s, size_t end, char32_t* out) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    // The length must be exactly n, so the sequence ends at end. For a final 0xc3 0xa9, n = 1
    // meets a continuation byte and fails, and n = 2 matches.
    if (decode(s, end - n, out) == n) return end - n;
  }
  return end;
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t c;
    size_t n = decode(s, i, &c);
    if (n == 0) {
      // Advances by one byte only, so decoding resumes at the next one: after a lone 0xc3 an "A"
      // is still folded.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    encode(foldCodePoint(c), &out);
    i += n;
  }
  return out;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  char32_t c;
  while (begin < s.size()) {
    size_t n = decode(s, begin, &c);
    if (n == 0 || !isSpace(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = startBefore(s, end, &c);
    // start < begin keeps the backward scan out of the part already trimmed from the front.
    if (start == end || start < begin || !isSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace probe
