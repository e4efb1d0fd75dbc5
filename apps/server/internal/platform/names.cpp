/*
 * Builds a fallback display name and an icon address from an application id. This is plain string
 * work except for platformIconURL, which reads the environment and leaves the rest to
 * iconURLFromIssuer. Input that cannot be used yields a plain result, not an error: the id itself
 * for a name, an empty string for an address.
 */
#include <cctype>
#include <cstdlib>

#include "platform/catalog.h"

namespace platform {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string trim(const std::string& s) {
  auto start = s.find_first_not_of(kWhitespace);
  if (start == std::string::npos) return "";
  auto end = s.find_last_not_of(kWhitespace);
  return s.substr(start, end - start + 1);
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::string fallbackApplicationName(const std::string& appID) {
  std::string rest = trim(appID);
  // The longer prefix has to go first; after the shorter one "app." would stay in the name. Both
  // may apply: "cloud.vorrel.app.cloud.vorrel.x" leaves "x".
  if (startsWith(rest, "cloud.vorrel.app.")) rest = rest.substr(17);
  if (startsWith(rest, "cloud.vorrel.")) rest = rest.substr(13);
  std::string name;
  std::string word;
  auto flush = [&] {
    // Empty words are skipped, so a run of separators gives one space: "a..b--c__" becomes "a b
    // c".
    if (word.empty()) return;
    if (!name.empty()) name += ' ';
    name += word;
    word.clear();
  };
  for (char c : rest) {
    if (c == '.' || c == '-' || c == '_') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  // With nothing but separators or blanks left, the id goes back as given, untrimmed.
  if (name.empty()) return appID;
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

std::string escapePathSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // '/' is not in the set, so an id stays one segment: 0x2F splits into 2 and 15, written "%2F".
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string iconURLFromIssuer(const std::string& issuer, const std::string& appID) {
  std::string uri = trim(issuer);
  if (uri.empty()) return "";
  // scheme ":" "//" [userinfo "@"] host [":" port] [path] ...
  auto colon = uri.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0]))) return "";
  std::string scheme = uri.substr(0, colon);
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (uri.compare(colon + 1, 2, "//") != 0) return "";
  std::string authority = uri.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto at = authority.rfind('@');
  // Credentials stay out of the icon address: "user:pw@box" becomes "box".
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "";
  for (unsigned char c : authority) {
    if (c <= ' ' || c == 0x7f) return "";
  }
  // A port must be digits; "host:" alone keeps the empty port as given.
  auto portSep = authority.rfind(':');
  // A bracketed IPv6 host has colons of its own, so the digit check is skipped when ']' occurs.
  if (portSep != std::string::npos && authority.find(']') == std::string::npos) {
    for (size_t i = portSep + 1; i < authority.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(authority[i]))) return "";
    }
    if (portSep == 0) return "";
  }
  return scheme + "://" + authority + "/sys/icons/" + escapePathSegment(appID) + ".png";
}

std::string platformIconURL(const std::string& appID) {
  const char* issuer = std::getenv("OIDC_ISSUER_URI");
  return iconURLFromIssuer(issuer ? issuer : "", appID);
}

}  // namespace platform
