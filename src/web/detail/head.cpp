// g++ 12 with optimization (and more so with the sanitizers) reports Beast's parser
// internals, inlined below, as reading a boost::optional it has not set
// (-Wmaybe-uninitialized); they do not. Set before the includes so that the header code
// is covered.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "web/detail/head.hpp"

#include "web/detail/text.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <charconv>

namespace qv::web::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// True when the request line, left unparsed in `text`, is well formed but for an HTTP
// version other than 1.0 and 1.1 ("GET / HTTP/2.0").
bool names_other_version(std::string_view text) {
  auto end = text.find("\r\n");
  if (end == std::string_view::npos || end < 9 || text.substr(0, end).find('\n') != std::string_view::npos) {
    return false;
  }
  auto version = text.substr(end - 9, 9);
  bool well_formed = version.substr(0, 6) == " HTTP/" && version[6] >= '0' && version[6] <= '9' &&
                     version[7] == '.' && version[8] >= '0' && version[8] <= '9';
  return well_formed && version != " HTTP/1.0" && version != " HTTP/1.1";
}

// Transfer-Encoding of a request: only "chunked", alone, is served.
unsigned framing_status(const Parser& parser) {
  const auto& request = parser.get();
  std::size_t codings = 0;
  bool chunked_last = false;
  bool other = false;
  for (const auto& field : request) {
    if (field.name() != http::field::transfer_encoding) continue;
    for (auto token : http::token_list{field.value()}) {
      ++codings;
      chunked_last = iequals(token, "chunked");
      if (!chunked_last) other = true;
    }
  }
  if (codings == 0 && request.find(http::field::transfer_encoding) == request.end()) return 0;
  // A body framed two ways, or in a way this side reads differently from a proxy,
  // is how requests get smuggled: refuse.
  if (request.find(http::field::content_length) != request.end()) return 400;
  if (request.version() < 11) return 400;
  if (!chunked_last || !parser.chunked()) return 400;
  if (other) return 501;
  return 0;
}

}  // namespace

error_code feed(Parser& parser, beast::flat_buffer& buffer, bool head_only) {
  error_code ec;
  for (;;) {
    if (head_only ? parser.is_header_done() : parser.is_done()) return {};
    if (buffer.size() == 0) return http::error::need_more;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (!ec && used != 0) continue;
    if (!ec) {
      if (head_only ? parser.is_header_done() : parser.is_done()) return {};
      ec = http::error::need_more;  // no progress without more input
    }
    if (ec != http::error::need_more) return ec;
    if (!head_only && buffer.size() > max_unparsed_body) return http::error::bad_chunk;
    return ec;
  }
}

unsigned refused_head_status(const error_code& ec, std::string_view unparsed) noexcept {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::bad_version && names_other_version(unparsed)) return 505;
  return 400;
}

unsigned refused_head_status(const Parser& parser) noexcept {
  const auto& request = parser.get();
  if (request.version() != 10 && request.version() != 11) return 505;
  std::size_t hosts = 0;
  for (const auto& field : request) {
    if (field.name() == http::field::host) ++hosts;
  }
  if (hosts > 1 || (hosts == 0 && request.version() == 11)) return 400;
  return framing_status(parser);
}

std::optional<std::uint64_t> content_length(const Parser& parser) noexcept {
  const auto& request = parser.get();
  auto field = request.find(http::field::content_length);
  if (field == request.end()) return std::nullopt;
  // Its first number is the length.
  std::string_view text = field->value();
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace qv::web::detail
