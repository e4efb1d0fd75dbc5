#include "httpapi/api_body.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "domain/codec.h"
#include "domain/operations.h"
#include "domain/plans.h"
#include "domain/scope.h"

namespace httpapi {

using Json = nlohmann::ordered_json;

std::optional<int64_t> parseDecimal(std::string_view text) {
  // from_chars takes a "-" but no "+"; a "+" must be followed by a digit so
  // that "+-1" stays refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// JSON's own white space, no more.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

// One past the bracket that closes the object or array opening at pos, or
// npos when the input ends first. Only brackets and strings are tracked;
// the parser judges the rest.
size_t compositeEnd(std::string_view text, size_t pos) {
  int depth = 0;
  bool inString = false;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool literalNull(std::string_view text, size_t pos) { return text.substr(pos, 4) == "null"; }

// The object at pos, parsed, and the position after it.
std::optional<Json> objectAt(std::string_view text, size_t pos, size_t* end) {
  size_t stop = compositeEnd(text, pos);
  if (stop == std::string_view::npos) return std::nullopt;
  Json value = Json::parse(text.substr(pos, stop - pos), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  *end = stop;
  return value;
}

// Renames the members of value to the schema's spelling, at every level the
// schema describes, and refuses a member the schema lacks. Values of other
// types than the schema's are left for the record reader to refuse. A name
// given twice (in any spelling) keeps its last value.
bool canonicalize(const Json& schema, Json& value) {
  if (!schema.is_object() || !value.is_object()) return true;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    auto match = schema.find(key);
    if (match == schema.end()) {
      for (auto s = schema.begin(); s != schema.end(); ++s) {
        if (equalFoldASCII(s.key(), key)) {
          match = s;
          break;
        }
      }
    }
    if (match == schema.end()) return false;
    Json& member = it.value();
    if (match->is_object()) {
      if (!canonicalize(*match, member)) return false;
    } else if (match->is_array() && !match->empty() && member.is_array()) {
      for (Json& element : member) {
        if (!canonicalize(match->front(), element)) return false;
      }
    }
    out[match.key()] = std::move(member);
  }
  value = std::move(out);
  return true;
}

const Json& planSchema() {
  static const Json schema = [] {
    domain::PlanTarget target;
    target.DeployID = target.AppID = target.ApplicationName = target.Icon = "x";
    target.Scope.Mode = target.Scope.Summary = "x";
    target.Scope.Directories = {"x"};
    target.Scope.Files = {"x"};
    domain::PlanInput input;
    input.CronExpression = "x";
    input.Targets = std::vector<domain::PlanTarget>{target};
    return Json(input);
  }();
  return schema;
}

const Json& settingsSchema() {
  static const Json schema = Json(domain::Settings{});
  return schema;
}

// Reads a record from the strict value: a null value leaves out as it is.
template <class T>
bool decodeRecord(std::string_view body, size_t limit, const Json& schema, T& out) {
  std::optional<Json> value = detail::strictValue(body, limit, false, schema);
  if (!value) return false;
  if (value->is_null()) return true;
  core::Result<T> record = domain::DecodeValue<T>(*value);
  if (!record) return false;
  out = std::move(*record);
  return true;
}

}  // namespace

namespace detail {

std::optional<Json> strictValue(std::string_view body, size_t limit, bool emptyAllowed, const Json& schema) {
  if (body.size() > limit) return std::nullopt;
  size_t pos = skipSpace(body, 0);
  if (pos == body.size()) {
    if (!emptyAllowed) return std::nullopt;
    return Json(nullptr);
  }
  Json value(nullptr);
  size_t end = 0;
  if (literalNull(body, pos)) {
    end = pos + 4;
  } else if (body[pos] == '{') {
    std::optional<Json> object = objectAt(body, pos, &end);
    if (!object) return std::nullopt;
    value = std::move(*object);
  } else {
    return std::nullopt;
  }

  // What may follow: nothing, or one empty object or null, after which
  // nothing is looked at.
  size_t next = skipSpace(body, end);
  if (next < body.size() && !literalNull(body, next)) {
    if (body[next] != '{') return std::nullopt;
    size_t ignored = 0;
    std::optional<Json> trailing = objectAt(body, next, &ignored);
    if (!trailing || !trailing->empty()) return std::nullopt;
  }

  if (!canonicalize(schema, value)) return std::nullopt;
  return value;
}

}  // namespace detail

bool decodeBackupBody(std::string_view body, manualBackupRequest& out) {
  static const Json schema = {{"sharedRiskAccepted", false}};
  std::optional<Json> value = detail::strictValue(body, kBackupBodyLimit, true, schema);
  if (!value) return false;
  if (value->is_null()) return true;
  auto member = value->find("sharedRiskAccepted");
  if (member == value->end() || member->is_null()) return true;
  if (!member->is_boolean()) return false;
  out.SharedRiskAccepted = member->get<bool>();
  return true;
}

bool decodeMuteBody(std::string_view body, muteAlertRequest& out) {
  static const Json schema = {{"minutes", 0}};
  std::optional<Json> value = detail::strictValue(body, kMuteBodyLimit, true, schema);
  if (!value) return false;
  if (value->is_null()) return true;
  auto member = value->find("minutes");
  if (member == value->end() || member->is_null()) return true;
  if (member->is_number_unsigned()) {
    uint64_t u = member->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out.Minutes = static_cast<int64_t>(u);
    return true;
  }
  if (!member->is_number_integer()) return false;
  out.Minutes = member->get<int64_t>();
  return true;
}

bool decodePlanBody(std::string_view body, domain::PlanInput& out) {
  return decodeRecord(body, kPlanBodyLimit, planSchema(), out);
}

bool decodeSettingsBody(std::string_view body, domain::Settings& out) {
  return decodeRecord(body, kSettingsBodyLimit, settingsSchema(), out);
}

}  // namespace httpapi
