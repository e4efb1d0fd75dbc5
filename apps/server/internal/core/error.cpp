/*
 * Builds the error nodes and walks their chains. Wrap and WithText put a text and a cause into one
 * node, and Is follows Unwrap from node to node until it meets the target or an empty handle.
 * Nodes without a cause end the chain through the base class's empty Unwrap.
 */
#include "core/error.h"

#include <cstring>

namespace core {
namespace {

class TextError : public ErrorValue {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error ErrorValue::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return node_ ? node_->Unwrap() : Error(); }

Error New(std::string text) { return Make<TextError>(std::move(text), Error()); }

Error Sentinel(std::string text) { return New(std::move(text)); }

Error Wrap(std::string_view context, Error cause) {
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  // The cause's full text is copied in now, before the handle is moved into the node, so Text()
  // later needs no walk.
  text += cause.Text();
  return Make<TextError>(std::move(text), std::move(cause));
}

Error WithText(std::string text, Error cause) { return Make<TextError>(std::move(text), std::move(cause)); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; the loop below could never match it.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

std::string SysError::Text() const {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(number_, buf, sizeof buf);
  std::string text = op_;
  if (!path_.empty()) {
    text += ' ';
    text += path_;
  }
  text += ": ";
  text += msg;
  return text;
}

Error Errno(std::string op, std::string path, int number) {
  return Make<SysError>(std::move(op), std::move(path), number);
}

int ErrnoOf(const Error& err) {
  // 0 covers both no error and a chain without a system failure.
  const SysError* s = As<SysError>(err);
  return s ? s->number() : 0;
}

}  // namespace core
