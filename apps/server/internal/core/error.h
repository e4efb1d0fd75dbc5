// Errors as values.
//
// core::Error is a cheap, copyable handle on an immutable error node; an empty
// handle means "no error". A node has a text and may wrap a cause. Conditions
// tested by identity are sentinels (created once, compared by node identity);
// conditions tested by type are nodes of a class derived from ErrorValue and
// found with As<T>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Error;

// Base of every error node. Derive from it for an error kind that carries
// data; override Unwrap to expose a cause.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual Error Unwrap() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, causes included; empty for no error.
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  // The wrapped cause, or no error.
  Error Unwrap() const;

  const ErrorValue* node() const { return node_.get(); }
  // Identity: the same node, not the same text.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorValue> node_;
};

// A plain error with a text and no cause.
Error New(std::string text);

// A condition tested by identity. Declare once (for example as an inline
// const at namespace scope) and return the same value wherever it applies.
Error Sentinel(std::string text);

// "context: cause text", unwrapping to cause. Wrap of no error is no error.
Error Wrap(std::string_view context, Error cause);

// An error whose whole text is given, unwrapping to cause. Use it for texts in
// which the cause does not come last ("%w: shape"); Wrap covers the rest.
Error WithText(std::string text, Error cause);

// Looks through err and every cause for the node of target.
bool Is(const Error& err, const Error& target);

// The first node in the chain of err that is a T, or null.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const T* t = dynamic_cast<const T*>(e.node())) return t;
  }
  return nullptr;
}

// Makes an error of kind T from its constructor arguments.
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A failure with an upper-case code, "<Code>: <cause text>", unwrapping to
// the cause. Packages derive their own coded kinds from it, so that As<T>
// still tells one package's codes from another's.
class CodedError : public ErrorValue {
 public:
  CodedError(std::string code, Error err) : Code(std::move(code)), Err(std::move(err)) {}
  std::string Text() const override { return Code + ": " + Err.Text(); }
  Error Unwrap() const override { return Err; }

  std::string Code;
  Error Err;
};

// An operating-system failure: "op path: strerror" (or "op: strerror" when the
// path is empty). The number stays available through As<SysError>.
class SysError : public ErrorValue {
 public:
  SysError(std::string op, std::string path, int number)
      : op_(std::move(op)), path_(std::move(path)), number_(number) {}
  std::string Text() const override;
  int number() const { return number_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int number_;
};

Error Errno(std::string op, std::string path, int number);
// The errno of the first SysError in the chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace core
