// The rules of a request as it is read: Beast's parser fed into our own
// Request, the checks of the head's Host and transfer codings, the
// absolute-form target, and how a body is fed to the parser. Beast appears
// here: only the transport and its tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "httpapi/server.h"

namespace httpapi {

// The request parser: Beast's, with the head's fields going straight into
// our request as they are parsed, none beyond the field limit (the
// trailer's fields count too and are dropped), and the body kept or dropped
// as the route says. Beast's own field container is never built: a head
// of thousands of tiny fields costs nothing more than its bytes. The
// extensions of all of a body's chunks together are at most
// maxExtensionBytes, like a head: each chunk's size line is bounded, but
// a body of many tiny chunks could otherwise bring any amount of them.
class requestParser : public boost::beast::http::basic_parser<true> {
 public:
  requestParser(size_t maxFields, size_t maxExtensionBytes)
      : maxFields_(maxFields), maxExtensionBytes_(maxExtensionBytes) {}

  Request& request() { return request_; }
  int version() const { return version_; }
  void keepBody(bool keep) { keep_ = keep; }
  std::string takeBody() { return std::move(body_); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override { headDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  const size_t maxFields_;
  const size_t maxExtensionBytes_;
  size_t fields_ = 0;
  size_t extensionBytes_ = 0;
  bool headDone_ = false;
  bool keep_ = false;
  int version_ = 11;
  Request request_;
  std::string body_;
};

// What one feeding of the buffered body gave.
enum class bodyStep {
  done,       // the body (and its trailer) is complete
  needMore,   // everything buffered was taken; read on
  tooLarge,   // past the body limit
  lineLimit,  // a chunk's size line or the trailer, still unfinished, holds maxLine bytes already
  fieldLimit, // too many trailer fields, or too much of chunk extensions
  bad,        // malformed
};

// Feeds what buffer holds to a parser whose head is in, and takes out of
// buffer what it used. The parser needs a chunk's size line (with its
// extensions) and the whole trailer in one piece before it takes them;
// each is at most maxLine bytes, like the head.
bodyStep feedBody(requestParser& parser, boost::beast::flat_buffer& buffer, size_t maxLine);

// A Host value: a registered name or IPv4 address, or an IPv6 literal in
// brackets, each with an optional port; an http address has no empty host.
bool validHost(std::string_view host);

// What the head's Transfer-Encoding asks of us.
enum class codingVerdict { none, chunked, faulty, unsupported };
codingVerdict transferCodings(const Headers& headers, int version);

// An absolute-form target ("http://host/path?query") becomes its path and
// query, and its authority the request's Host. False for an absolute target
// whose authority is no valid host.
bool originForm(Request& r);

}  // namespace httpapi
