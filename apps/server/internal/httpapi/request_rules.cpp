#include "httpapi/request_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace httpapi {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A kept body grows with what arrives, from at most this much reserved on
// its announced length: an announcement alone costs the client nothing.
constexpr size_t kBodyReserve = 64 * 1024;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- The parser ------------------------------------------------------------

void requestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version_ = version;
}

void requestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void requestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  if (++fields_ > maxFields_) {
    ec = http::error::header_limit;
    return;
  }
  // A trailer comes after whatever checked the head in front of us: its
  // fields are never taken as the request's.
  if (!headDone_) request_.headers.Add(std::string(name), std::string(value));
}

void requestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  extensionBytes_ += extensions.size();
  if (extensionBytes_ > maxExtensionBytes_) ec = http::error::header_limit;
}

void requestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The length was checked against the limit before the body was read.
  if (keep_ && length) body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyReserve)));
}

std::size_t requestParser::on_body_impl(string_view body, error_code&) {
  if (keep_) body_.append(body.data(), body.size());
  return body.size();
}

bodyStep feedBody(requestParser& parser, beast::flat_buffer& buffer, size_t maxLine) {
  parser.eager(true);
  while (!parser.is_done()) {
    if (buffer.size() == 0) return bodyStep::needMore;
    // The data of a chunk is taken as it comes; a size line or the trailer
    // only once it is whole. Never more than maxLine at a time, so that a
    // line longer than that is never taken, whatever has arrived of it.
    const size_t offered = std::min(buffer.size(), maxLine);
    beast::error_code ec;
    const size_t used = parser.put(boost::asio::const_buffer(buffer.data().data(), offered), ec);
    buffer.consume(used);
    if (!ec) continue;
    if (ec == http::error::need_more) {
      if (offered - used >= maxLine) return bodyStep::lineLimit;
      if (used == 0 && offered == buffer.size()) return bodyStep::needMore;
      continue;
    }
    if (ec == http::error::body_limit) return bodyStep::tooLarge;
    if (ec == http::error::header_limit) return bodyStep::fieldLimit;
    return bodyStep::bad;
  }
  return bodyStep::done;
}

// ---- Framing rules of the head ------------------------------------------------

// The front builds its own absolute addresses from Host, so nothing else may
// pass.
bool validHost(std::string_view host) {
  std::string_view name = host, port;
  const bool literal = !host.empty() && host.front() == '[';
  if (literal) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view address = host.substr(1, close - 1);
    if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    name = {};
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (name.empty() && !literal) return false;
  for (unsigned char c : name) {
    const bool ok = std::isalnum(c) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

codingVerdict transferCodings(const Headers& headers, int version) {
  const std::vector<std::string> fields = headers.All("Transfer-Encoding");
  if (fields.empty()) return codingVerdict::none;
  // An HTTP/1.0 peer knows no transfer codings; whoever framed this
  // message did it otherwise than we would.
  if (version < 11) return codingVerdict::faulty;
  std::vector<std::string> codings;
  for (const std::string& field : fields) {
    std::string_view rest = field;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = trimOWS(rest.substr(0, comma));
      item = trimOWS(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(lowerASCII(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Without chunked last, or with it twice, the body's end is a guess:
  // what a proxy in front takes for a body could be read here as the next
  // request.
  if (codings.empty() || codings.back() != "chunked") return codingVerdict::faulty;
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return codingVerdict::faulty;
  return codings.size() == 1 ? codingVerdict::chunked : codingVerdict::unsupported;
}

bool originForm(Request& r) {
  const std::string lower = lowerASCII(r.target.substr(0, 8));
  size_t schemeEnd = lower.rfind("http://", 0) == 0 ? 7 : lower.rfind("https://", 0) == 0 ? 8 : 0;
  if (schemeEnd == 0) return true;
  size_t pathStart = r.target.find_first_of("/?", schemeEnd);
  std::string authority = r.target.substr(schemeEnd, pathStart - schemeEnd);
  if (authority.empty() || !validHost(authority)) return false;
  std::string rest = pathStart == std::string::npos ? std::string() : r.target.substr(pathStart);
  if (rest.empty() || rest.front() == '?') rest.insert(0, "/");
  r.headers.Set("Host", std::move(authority));
  r.SetTarget(std::move(rest));
  return true;
}

}  // namespace httpapi
