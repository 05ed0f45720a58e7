#pragma once
// Reading a request head off the connection's buffer and deciding whether it can be
// served (internal). Free of sockets, so that it can be driven by anything that has bytes.

#include "web/detail/arena.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::web::detail {

// Parses one request; its head is allocated in the connection's arena.
using Parser = boost::beast::http::request_parser<boost::beast::http::string_body, ArenaAllocator<char>>;

// Unparsed bytes a body may leave in the buffer (a chunk header or the trailers).
inline constexpr std::size_t max_unparsed_body = 64 * 1024;

// Feeds `parser` what `buffer` holds, consuming what it parsed, until the head (or, with
// `head_only` false, the whole message) is complete. need_more when the buffer ran out
// first; any other error refuses the request.
boost::system::error_code feed(Parser& parser, boost::beast::flat_buffer& buffer, bool head_only);

// The status that answers a head the parser refused with `ec` (`unparsed`: what is
// left in the buffer): 431 for an oversized head, 505 for a well-formed request line of
// another HTTP version, else 400.
unsigned refused_head_status(const boost::system::error_code& ec, std::string_view unparsed) noexcept;

// The status that refuses a complete head before any handler sees it, or 0 to serve it:
//  505  an HTTP version other than 1.0 and 1.1;
//  400  an HTTP/1.1 request without Host, or any request with more than one (RFC 9112);
//       a body framed two ways (Transfer-Encoding with Content-Length), Transfer-Encoding
//       in HTTP/1.0, or a last coding other than chunked: the ways requests get smuggled;
//  501  a coding before chunked.
unsigned refused_head_status(const Parser& parser) noexcept;

// The announced Content-Length of a parsed head (the parser has checked it, and that
// repeated values agree), or nullopt.
std::optional<std::uint64_t> content_length(const Parser& parser) noexcept;

}  // namespace qv::web::detail
