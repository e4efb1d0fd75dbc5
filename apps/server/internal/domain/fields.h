// Member writers and readers shared by the records' JSON functions. Internal
// to this package: it pulls in the whole of nlohmann/json.hpp.
//
// Writing: Always writes a member, Omit leaves it out when its text or list is
// empty or its optional value absent. Reading fills a field from a member
// when the member is present and not null, and throws a DecodeError naming
// the member when the member has the wrong JSON type.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "domain/types.h"

namespace domain::fields {

using Json = nlohmann::ordered_json;

// A member of the wrong JSON type, with the member path from the outermost
// record ("retry.maxRetries", "targets[2].scope.mode").
class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string path, std::string problem)
      : std::runtime_error(Message(path, problem)), path_(std::move(path)), problem_(std::move(problem)) {}

  // The same problem one level further in: "outer." + path.
  DecodeError Within(const std::string& outer) const {
    if (path_.empty()) return DecodeError(outer, problem_);
    return DecodeError(path_[0] == '[' ? outer + path_ : outer + "." + path_, problem_);
  }

 private:
  static std::string Message(const std::string& path, const std::string& problem) {
    return path.empty() ? problem : "member \"" + path + "\": " + problem;
  }
  std::string path_;
  std::string problem_;
};

// --- writing ---------------------------------------------------------------

// Declared up front so that each overload can use the others whatever their
// order.
template <class T>
Json Value(const std::vector<T>& list);
template <class T>
Json Value(const std::optional<T>& v);
template <class T>
Json Value(const T& record);

inline Json Value(const std::string& v) { return v; }
inline Json Value(int64_t v) { return v; }
inline Json Value(bool v) { return v; }
inline Json Value(const core::Time& v) { return v.Format(); }
template <class T>
Json Value(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& item : list) out.push_back(Value(item));
  return out;
}
template <class T>
Json Value(const std::optional<T>& v) {
  return v ? Value(*v) : Json(nullptr);
}
// A record: through its to_json.
template <class T>
Json Value(const T& record) {
  return Json(record);
}

inline bool Empty(const std::string& v) { return v.empty(); }
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
}

// --- reading ---------------------------------------------------------------

template <class T>
void Read(const Json& v, T& out);
template <class T>
void Read(const Json& v, std::vector<T>& out);
template <class T>
void Read(const Json& v, std::optional<T>& out);

// Each Read fills out from a value that is not null, or throws a DecodeError
// with an empty path.
inline void Read(const Json& v, std::string& out) {
  if (!v.is_string()) throw DecodeError("", "want a string");
  out = v.get_ref<const std::string&>();
}
inline void Read(const Json& v, bool& out) {
  if (!v.is_boolean()) throw DecodeError("", "want true or false");
  out = v.get<bool>();
}
inline void Read(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw DecodeError("", "integer out of range");
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v.is_number_integer()) throw DecodeError("", "want an integer");
  out = v.get<int64_t>();
}
inline void Read(const Json& v, core::Time& out) {
  if (!v.is_string()) throw DecodeError("", "want an RFC 3339 time");
  auto t = core::ParseTime(v.get_ref<const std::string&>());
  if (!t) throw DecodeError("", t.error().Text());
  out = *t;
}
// A record: through its from_json.
template <class T>
void Read(const Json& v, T& out) {
  from_json(v, out);
}
// Null elements read as zero values.
template <class T>
void Read(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) throw DecodeError("", "want an array");
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    try {
      Read(v[i], items[i]);
    } catch (const DecodeError& e) {
      throw e.Within("[" + std::to_string(i) + "]");
    }
  }
  out = std::move(items);
}
template <class T>
void Read(const Json& v, std::optional<T>& out) {
  T value{};
  Read(v, value);
  out = std::move(value);
}

// Null members and missing members leave the field as it is, except that
// null clears a list or an optional value.
template <class T>
void Clear(T&) {}
template <class T>
void Clear(std::vector<T>& v) {
  v.clear();
}
template <class T>
void Clear(std::optional<T>& v) {
  v.reset();
}

// Each record lists its members once, in field order, in a function
//
//   template <class M> void Members(M& m, fields::Like<M, Rec>& v) {
//     m.Always("id", v.ID);
//     m.Omit("icon", v.Icon);
//   }
//
// which both writes (M = Writer) and reads (M = Reader) it; DOMAIN_JSON(Rec)
// then defines to_json and from_json. A never-written field is simply not
// listed, so it is neither written nor read.

class Writer {
 public:
  static constexpr bool kWrites = true;
  explicit Writer(Json& j) : j_(j) { j_ = Json::object(); }

  template <class T>
  void Always(const char* name, const T& field) {
    j_[name] = Value(field);
  }
  template <class T>
  void Omit(const char* name, const T& field) {
    if (!Empty(field)) j_[name] = Value(field);
  }

 private:
  Json& j_;
};

class Reader {
 public:
  static constexpr bool kWrites = false;
  // A null value reads as a record with nothing set; anything else but an
  // object is refused.
  explicit Reader(const Json& j) : j_(j) {
    if (!j.is_null() && !j.is_object()) throw DecodeError("", "want an object");
  }

  template <class T>
  void Always(const char* name, T& field) const {
    Get(name, field);
  }
  template <class T>
  void Omit(const char* name, T& field) const {
    Get(name, field);
  }

 private:
  template <class T>
  void Get(const char* name, T& field) const {
    if (!j_.is_object()) return;
    auto it = j_.find(name);
    if (it == j_.end()) return;
    if (it->is_null()) {
      Clear(field);
      return;
    }
    try {
      Read(*it, field);
    } catch (const DecodeError& e) {
      throw e.Within(name);
    }
  }

  const Json& j_;
};

// The record as Members sees it: const when writing.
template <class M, class T>
using Like = std::conditional_t<M::kWrites, const T, T>;

// The two members of every page record.
template <class M, class Page>
void PageMembers(M& m, Page& page) {
  m.Always("items", page.Items);
  m.Omit("nextCursor", page.NextCursor);
}

}  // namespace domain::fields

// Defines to_json and from_json of Type (in namespace domain) from its
// Members function.
#define DOMAIN_JSON(Type)                                             \
  void to_json(::domain::fields::Json& j, const Type& v) {            \
    ::domain::fields::Writer m(j);                                    \
    Members(m, v);                                                    \
  }                                                                   \
  void from_json(const ::domain::fields::Json& j, Type& v) {          \
    ::domain::fields::Reader m(j);                                    \
    Members(m, v);                                                    \
  }
