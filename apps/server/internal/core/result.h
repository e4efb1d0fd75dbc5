// Result<T>: a value or an error.
#pragma once

#include <tl/expected.hpp>

#include "core/error.h"

namespace core {

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(Error err) : tl::expected<T, Error>(tl::make_unexpected(std::move(err))) {}  // NOLINT: implicit by design

  // The error, or no error when a value is held.
  Error err() const { return this->has_value() ? Error() : this->error(); }
};

}  // namespace core
