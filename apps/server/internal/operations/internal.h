// Helpers of the operations package, shared by its sources and tests only.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "domain/operations.h"

namespace operations {

// The prefix trimmed of surrounding white space, "-" and 24 lower-case
// hexadecimal digits of 12 random bytes.
core::Result<std::string> randomID(std::string_view prefix);

// No error, or the ValidationError of the first rule the settings break, in
// the order locale, time zone, catch-up window, retry policy, retention.
core::Error validateSettings(const domain::Settings& settings);

}  // namespace operations
