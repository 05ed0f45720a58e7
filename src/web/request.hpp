#pragma once
// The request as a handler sees it: method, path, headers, peer, and the body on demand.

#include "core/ip_network.hpp"
#include "web/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::web {

namespace detail {
class Exchange;
}

class Request {
 public:
  explicit Request(detail::Exchange& exchange) noexcept : exchange_(&exchange) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Method method() const noexcept;
  // The method as sent ("GET", "PURGE", ...).
  std::string_view method_name() const noexcept;
  // The request target as sent, its path (before '?') and its query (after '?', without it).
  std::string_view target() const noexcept;
  std::string_view path() const noexcept;
  std::string_view query() const noexcept;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const noexcept;

  // The value of the first header field with this name (compared without regard to
  // case), exactly as received apart from the surrounding blanks HTTP strips.
  std::optional<std::string_view> header(std::string_view name) const noexcept;

  // The TCP peer; an IPv4 peer seen through an IPv4-mapped IPv6 socket is reported as
  // IPv4. Empty only when the socket could not tell.
  const std::optional<IpNetwork>& peer() const noexcept;

  // The announced Content-Length, if any (none for chunked bodies).
  std::optional<std::uint64_t> content_length() const noexcept;

  // True once the end of a shutdown has closed the connection and cancelled the
  // handler: nothing it answers is sent, and the web layer reports the request as cut
  // off (a handler should not report its cancelled work as a failure of its own).
  bool cut_off() const noexcept;

  // Reads the whole body, bounded by the service's JSON size limit. Call it after the
  // request's other inputs: nothing of the body is read before. Outcomes: the body
  // (empty when the request has none); 413 when Content-Length announces more than the
  // limit (nothing is read) or a chunked body grows past it; 400 when the body cannot be
  // read (malformed chunking, connection lost, or not received within the body deadline).
  // A second call is refused with 500.
  boost::asio::awaitable<Input<std::string>> read_body();

  // For a handler that waits a long time (a waiting change listing): `gone` runs once,
  // on the request's loop, if the client closes the connection or it fails before the
  // handler returns; the client is then not answered. Only once the body has been read
  // (or there is none); a client that sends its next request meanwhile is still there
  // and ends the watch. The watch ends when the handler returns, or with an empty
  // function.
  void on_client_gone(std::function<void()> gone);

 private:
  detail::Exchange* exchange_;
};

}  // namespace qv::web
