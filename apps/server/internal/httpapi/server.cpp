#include "httpapi/server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace httpapi {

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const { return http.get_param_value(std::string(name)); }

std::string Request::Header(std::string_view name) const { return http.get_header_value(std::string(name)); }

bool setHeader(Response& w, std::string_view name, std::string_view value) {
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (name.empty() || bad(name) || bad(value)) return false;
  w.set_header(std::string(name), std::string(value));
  return true;
}

namespace {
void writeJSONText(Response& w, int status, std::string text) {
  setHeader(w, "Cache-Control", "no-store");
  w.status = status;
  text.push_back('\n');
  w.set_content(std::move(text), "application/json; charset=utf-8");
}
}  // namespace

void writeJSON(Response& w, int status, const nlohmann::ordered_json& value) {
  writeJSONText(w, status, core::EncodeJSON(value));
}

void writeJSON(Response& w, int status, const nlohmann::json& value) {
  writeJSONText(w, status, core::EncodeJSON(value));
}

void errorJSON(Response& w, const Request& r, int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = message;
  body["requestId"] = r.requestID;
  writeJSON(w, status, body);
}

std::string externalURL(const Request& r, std::string_view path) {
  std::string scheme = "https";
  std::string proto = r.Header("X-Forwarded-Proto");
  std::string first = proto.substr(0, proto.find(','));
  if (first == "http" || first == "https") scheme = first;
  return scheme + "://" + r.Header("Host") + std::string(path);
}

}  // namespace httpapi
