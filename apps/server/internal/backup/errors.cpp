/*
 * Wraps failures in a coded error and reduces an error chain to one code; every Fail call ends in
 * the same wrapping step.
 */
#include "backup/errors.h"

#include "core/context.h"
#include "source/resolver.h"

namespace backup {

core::Error Fail(std::string_view code, core::Error cause) {
  if (!cause) cause = core::New(std::string(code));
  return core::Make<Error>(std::string(code), std::move(cause));
}

core::Error Fail(std::string_view code, std::string text) { return Fail(code, core::New(std::move(text))); }

std::string Code(const core::Error& err) {
  // As returns the first match walking inward, which is the outermost one.
  if (const Error* e = core::As<Error>(err)) return e->Code;
  // Reached only when no engine error sits anywhere in the chain, even beneath a source error.
  if (const source::Error* e = core::As<source::Error>(err)) return e->Code;
  if (core::Is(err, core::ErrDeadlineExceeded)) return std::string(kCodeTimedOut);
  if (core::Is(err, core::ErrCanceled)) return std::string(kCodeCancelled);
  return std::string(kCodeFailed);
}

}  // namespace backup
