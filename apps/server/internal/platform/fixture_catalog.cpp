/*
 * Serves the application list from a JSON file. List reads the whole file anew on each call and
 * passes the text to decodeFixtureCatalog, which returns the entries unfiltered; List then drops
 * the unwanted ones. Decoding is all or nothing: one bad entry fails the whole list. Nothing is
 * kept between calls, so an edit to the file shows up in the next one.
 */
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/catalog.h"

namespace platform {
namespace {

using nlohmann::json;

// Reads one application object. A missing or null member leaves the field
// empty; a member of the wrong type is an error, as for any typed decoder.
core::Error decodeApplication(const json& j, Application* app) {
  // A null entry decodes to a blank Application; its empty OwnerUID makes List drop it later.
  if (j.is_null()) return core::Error();
  if (!j.is_object()) return core::New("cannot decode " + std::string(j.type_name()) + " as an application object");
  struct TextField {
    const char* key;
    std::string* out;
  } texts[] = {{"appid", &app->AppID},       {"name", &app->Name},           {"version", &app->Version},
               {"icon", &app->Icon},         {"deploy_id", &app->DeployID},  {"owner_uid", &app->OwnerUID}};
  // Only these keys are looked up, so unknown members pass unnoticed.
  for (const auto& f : texts) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return core::New("cannot decode " + std::string(it->type_name()) + " into field \"" + f.key + "\" of type string");
    }
    *f.out = it->get<std::string>();
  }
  auto it = j.find("multi_instance");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return core::New("cannot decode " + std::string(it->type_name()) + " into field \"multi_instance\" of type bool");
    }
    app->MultiInstance = it->get<bool>();
  }
  return core::Error();
}

core::Result<std::vector<Application>> decodeArray(const json& j) {
  std::vector<Application> apps;
  // {"applications": null} therefore means an empty list and is no error.
  if (j.is_null()) return apps;
  if (!j.is_array()) return core::New("cannot decode " + std::string(j.type_name()) + " as an array of applications");
  for (const json& item : j) {
    Application app;
    if (core::Error err = decodeApplication(item, &app)) return err;
    apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace

core::Result<std::vector<Application>> decodeFixtureCatalog(const std::string& text) {
  // The false turns off exceptions: broken text comes back as a discarded value, tested next.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return core::New("invalid JSON");
  // First shape: an object with "applications"; an object without it is an
  // empty list.
  if (doc.is_null()) return std::vector<Application>();
  if (doc.is_object()) {
    auto it = doc.find("applications");
    if (it == doc.end()) return std::vector<Application>();
    auto apps = decodeArray(*it);
    // On failure control falls through and decodeArray rejects the object itself, so
    // {"applications": [{"appid": 5}]} reports "cannot decode object as an array of applications",
    // not the bad field.
    if (apps) return apps;
  }
  // Second shape: a bare array. Its error is the one reported.
  return decodeArray(doc);
}

core::Result<std::vector<Application>> FixtureCatalog::List(core::Context, const std::string&,
                                                            const std::string& ownAppID) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) return core::Wrap("read fixture catalog", core::Errno("open", Path, errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return core::Wrap("read fixture catalog", core::Errno("read", Path, errno));
  auto decoded = decodeFixtureCatalog(buf.str());
  if (!decoded) return core::Wrap("decode fixture catalog", decoded.error());
  std::vector<Application> kept;
  for (Application& app : *decoded) {
    // An entry without a deploy id is kept here, while SDKCatalog::List skips it.
    if (app.OwnerUID.empty() || app.AppID == ownAppID) continue;
    kept.push_back(std::move(app));
  }
  return kept;
}

}  // namespace platform
