// Backup scopes and the entries offered for choosing one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/types.h"

namespace domain {

// BackupScope::Mode.
inline constexpr std::string_view kScopeFull = "FULL";      // all supported data
inline constexpr std::string_view kScopeCore = "CORE";      // the core profile of one known application
inline constexpr std::string_view kScopeCustom = "CUSTOM";  // chosen directories and files

// ScopeEntry::Type.
inline constexpr std::string_view kEntryDirectory = "directory";
inline constexpr std::string_view kEntryFile = "file";

// Which data of an instance a backup covers.
struct BackupScope {
  std::string Mode;
  std::vector<std::string> Directories;  // relative to the data root, "/"-separated
  std::vector<std::string> Files;        // relative to the data root, "/"-separated
  int64_t Revision = 0;                  // within its plan target, from 1
  std::string Summary;                   // display text

  bool operator==(const BackupScope&) const = default;
};

// Mode "FULL", revision 1: what an empty or unreadable stored scope reads as.
BackupScope DefaultScope();

// One browsable entry of an instance's data.
struct ScopeEntry {
  std::string Path;  // relative to the data root, "/"-separated
  std::string Type;
  int64_t Size = 0;
  bool SQLite = false;
  bool Selectable = false;  // may be put into a custom scope
};

// A page of scope entries.
struct BackupScopeCatalog {
  NullableList<ScopeEntry> Items;
  std::string NextCursor;
};

void to_json(nlohmann::ordered_json& j, const BackupScope& v);
void from_json(const nlohmann::ordered_json& j, BackupScope& v);
void to_json(nlohmann::ordered_json& j, const ScopeEntry& v);
void from_json(const nlohmann::ordered_json& j, ScopeEntry& v);
void to_json(nlohmann::ordered_json& j, const BackupScopeCatalog& v);
void from_json(const nlohmann::ordered_json& j, BackupScopeCatalog& v);

}  // namespace domain
