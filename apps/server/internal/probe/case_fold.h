// Case-insensitive matching for the scope browser: Unicode simple case
// folding and white-space trimming of UTF-8 text. Internal to the package.
#pragma once

#include <string>
#include <string_view>

namespace probe {

// s with every code point replaced by its simple case folding (one code
// point each, so "ÉTÉ" and "été" fold alike, and so do "Σ", "σ" and "ς").
// Bytes that are not valid UTF-8 are kept as they are, so a name that is no
// UTF-8 still matches a query holding the same bytes.
std::string foldCase(std::string_view s);

// s without the Unicode white space (ASCII blanks and controls, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace probe
