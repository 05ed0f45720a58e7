#pragma once
// What the web layer tells an observer of the requests it answers (for metrics). The
// calls come from every worker thread at once, on the request's own path: an observer
// must not block or lock.

#include <chrono>
#include <cstddef>
#include <limits>

namespace qv::web {

class RequestObserver {
 public:
  // The route of a request that no route matched (404), or whose head was refused.
  static constexpr std::size_t no_route = std::numeric_limits<std::size_t>::max();

  virtual ~RequestObserver() = default;

  // A routed request was answered: the route's index in the service's router (or
  // no_route), the status sent, and the time from its complete head until its answer
  // was handed to the socket.
  virtual void answered(std::size_t route, unsigned status, std::chrono::nanoseconds elapsed) noexcept = 0;

  // A request head was refused before routing (400, 408, 413, 431, ...).
  virtual void refused_head(unsigned status) noexcept = 0;
};

}  // namespace qv::web
