// The one JSON text encoder of the service.
//
// Every JSON text that the service writes (HTTP bodies, manifests, stored
// JSON columns, event data) goes through here, so that all of them escape
// "<", ">", "&", U+2028 and U+2029 as \u escapes and replace invalid UTF-8
// with U+FFFD.
//
// Use nlohmann::ordered_json where member order is specified (records), and
// nlohmann::json (members sorted by name) for texts built from named members.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace core {

// Compact form, no blanks.
std::string EncodeJSON(const nlohmann::ordered_json& value);
std::string EncodeJSON(const nlohmann::json& value);
// Indented by two blanks per level, members one per line.
std::string EncodeJSONIndent(const nlohmann::ordered_json& value);
std::string EncodeJSONIndent(const nlohmann::json& value);

// Escapes the characters above in an already encoded JSON text. They can only
// occur inside strings, so the text stays valid and means the same.
std::string EscapeJSONText(const std::string& encoded);

}  // namespace core
