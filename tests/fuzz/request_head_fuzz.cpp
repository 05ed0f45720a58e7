// The web layer's reading of requests off a connection: request line, header fields and
// body framing, fed to the parser in pieces of varying size the way a socket delivers
// them, several requests in a row. Never crashes or hangs; a head that passes the checks
// can be served as it reads (HTTP/1.0 or 1.1, one Host where HTTP/1.1 needs it, a body
// framed one way only), and a body that is read has the length the head announced.
#include "web/detail/head.hpp"
#include "web/detail/text.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using qv::web::detail::Parser;

// Counts the fields named `name` (any letter case).
std::size_t count_fields(const Parser& parser, std::string_view name) {
  std::size_t n = 0;
  for (const auto& field : parser.get()) {
    if (qv::web::detail::iequals(field.name_string(), name)) ++n;
  }
  return n;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the socket hands over.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  boost::beast::flat_buffer buffer;
  auto deliver = [&] {
    if (input.empty()) return false;
    const std::size_t n = std::min(piece, input.size());
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), input.data(), n);
    buffer.commit(n);
    input.remove_prefix(n);
    return true;
  };

  qv::web::detail::HeadArena arena;
  for (int request = 0; request < 4; ++request) {
    std::optional<Parser> parser;
    arena.reset();
    parser.emplace(std::piecewise_construct, std::make_tuple(),
                   std::make_tuple(qv::web::detail::ArenaAllocator<char>(arena)));
    parser->header_limit(16 * 1024);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());

    boost::system::error_code ec = qv::web::detail::feed(*parser, buffer, true);
    while (ec == http::error::need_more && deliver()) ec = qv::web::detail::feed(*parser, buffer, true);
    if (ec == http::error::need_more) return 0;  // the input ends inside a head
    if (ec) {
      std::string_view unparsed(static_cast<const char*>(buffer.data().data()), buffer.size());
      const unsigned status = qv::web::detail::refused_head_status(ec, unparsed);
      check(status == 400 || status == 431 || status == 505);
      return 0;
    }

    const unsigned status = qv::web::detail::refused_head_status(*parser);
    check(status == 0 || status == 400 || status == 501 || status == 505);
    if (status != 0) return 0;
    const auto& head = parser->get();
    check(head.version() == 10 || head.version() == 11);
    const std::size_t hosts = count_fields(*parser, "Host");
    check(hosts == 1 || (hosts == 0 && head.version() == 10));
    const bool has_length = count_fields(*parser, "Content-Length") > 0;
    const bool has_coding = count_fields(*parser, "Transfer-Encoding") > 0;
    check(!(has_length && has_coding));
    const auto length = qv::web::detail::content_length(*parser);
    check(length.has_value() == has_length);

    // The body, bounded as a handler reads it.
    constexpr std::uint64_t limit = 4096;
    if (length && *length > limit) return 0;  // refused with 413 before it is read
    parser->body_limit(limit);
    ec = qv::web::detail::feed(*parser, buffer, false);
    while (ec == http::error::need_more && deliver()) ec = qv::web::detail::feed(*parser, buffer, false);
    if (ec) return 0;
    check(parser->is_done());
    check(parser->get().body().size() <= limit);
    if (length) check(parser->get().body().size() == *length);
    if (!parser->get().keep_alive()) return 0;
  }
  return 0;
}
