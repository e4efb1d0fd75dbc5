#include "core/json.h"

#include <nlohmann/json.hpp>

namespace core {

std::string EscapeJSONText(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The length check guards the
        // lookahead, and other characters starting with E2 are copied byte by byte.
        if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
template <class J>
std::string Encode(const J& value, int indent) {
  // An indent of -1 selects the compact form. The false leaves non-ASCII text as raw UTF-8, and
  // replace keeps dump from throwing on invalid bytes.
  return EscapeJSONText(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}
}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& value) { return Encode(value, -1); }
std::string EncodeJSON(const nlohmann::json& value) { return Encode(value, -1); }
std::string EncodeJSONIndent(const nlohmann::ordered_json& value) { return Encode(value, 2); }
std::string EncodeJSONIndent(const nlohmann::json& value) { return Encode(value, 2); }

}  // namespace core
