// Types shared by every record of the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace domain {

// The role of a signed-in user, one of the kRole texts. An empty entrance role
// of a login transaction is stored as kRoleNormal.
using Role = std::string;

inline constexpr std::string_view kRoleAdmin = "ADMIN";
inline constexpr std::string_view kRoleNormal = "NORMAL";

// A list member that is always written: std::nullopt (never filled) is written
// as null, an empty vector as []. Reading null gives std::nullopt. The store
// always fills these lists, so records it returns carry [] rather than null.
// Lists that are omitted when empty are plain std::vector: there the
// difference cannot be seen.
template <class T>
using NullableList = std::optional<std::vector<T>>;

}  // namespace domain
