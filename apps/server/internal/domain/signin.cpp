/*
 * Turns group names into one comma-separated text and back, keeping their order and any empty
 * names between commas.
 */
#include "domain/signin.h"

namespace domain {

std::string JoinGroups(const std::vector<std::string>& groups) {
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ',';
    out += groups[i];
  }
  return out;
}

std::vector<std::string> SplitGroups(std::string_view stored) {
  std::vector<std::string> groups;
  if (stored.empty()) return groups;
  for (;;) {
    size_t comma = stored.find(',');
    // After the last comma, npos makes substr take the whole rest.
    groups.emplace_back(stored.substr(0, comma));
    if (comma == std::string_view::npos) return groups;
    stored.remove_prefix(comma + 1);
  }
}

}  // namespace domain
