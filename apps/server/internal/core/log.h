// The process logger: one line per record on standard error,
//   2024/05/01 10:00:00 INFO message key=value key2="a value"
// with the local date and time, the level, the message unchanged and each
// pair as key=value. A value that is empty or holds a blank, "=", a double
// quote or a control or unprintable character is written in double quotes
// with backslash escapes. Never pass secrets, tokens or cookies.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace core::log {

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, int64_t v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  std::string key;
  std::string value;
};

void Info(std::string_view msg, std::initializer_list<Field> fields = {});
void Warn(std::string_view msg, std::initializer_list<Field> fields = {});
void Error(std::string_view msg, std::initializer_list<Field> fields = {});

// Replaces the sink (standard error by default) for tests; an empty function
// restores standard error. Each call receives one whole line with its "\n".
void SetOutput(std::function<void(const std::string&)> sink);

// The value as it appears after "key=".
std::string QuoteValue(std::string_view value);
// A whole line without the date and time prefix: "INFO message k=v".
std::string FormatRecord(std::string_view level, std::string_view msg, std::initializer_list<Field> fields);

}  // namespace core::log
