// Internal to the package: text normalisation of the catalog's sort and
// search keys.
#pragma once

#include <string>
#include <string_view>

namespace persistence {

// The Unicode lower case of every character (simple case mapping, the C
// library's table for UTF-8). Bytes that are not valid UTF-8 stay as they
// are. The same function fills name_sort and normalises the search text, so
// that sort keys, searches and page cursors agree.
std::string lowerText(std::string_view text);

// text without leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);

}  // namespace persistence
