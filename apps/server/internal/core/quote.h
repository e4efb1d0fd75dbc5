// Double-quoted text with backslash escapes, as error messages and opaque
// cursors print a value: "\"", "\\", \a \b \f \n \r \t \v, \xHH for other
// control bytes and bytes that are not valid UTF-8, \uHHHH and \UHHHHHHHH
// for other unprintable code points; printable characters as they are.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

std::string Quote(std::string_view text);

// The inverse of Quote; it also accepts octal escapes (\NNN). Fails on a
// missing quote, an unknown or cut escape, an unescaped quote or newline
// inside, and escapes beyond U+10FFFF or of surrogates.
Result<std::string> Unquote(std::string_view quoted);

}  // namespace core
