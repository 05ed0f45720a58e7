/*
 * Keeps the routes in the order they were added and finds one by scanning for an equal method and
 * path. add() accepts whatever it is given; faults come to light only in check(), which therefore
 * belongs after the last add() and before requests are looked up.
 */
#include "web/router.hpp"

#include <fmt/format.h>

namespace qv::web {

Router& Router::add(Method method, std::string path, Handler handler) {
  routes_.push_back(Route{method, std::move(path), std::move(handler)});
  return *this;
}

Router::Found Router::exact(Method method, std::string_view path) const noexcept {
  // The first match wins. The returned pointer refers into routes_, so a later add() may
  // invalidate it.
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].method == method && routes_[i].path == path) return Found{&routes_[i].handler, i};
  }
  return {};
}

Router::Found Router::lookup(Method method, std::string_view path) const noexcept {
  if (method == Method::other) return {};
  // The method's own route goes first, so a HEAD route hides the GET fallback below.
  if (auto found = exact(method, path); found.handler) return found;
  if (method == Method::head) return exact(Method::get, path);
  return {};
}

const Handler* Router::find(Method method, std::string_view path) const noexcept {
  return lookup(method, path).handler;
}

result<void> Router::check() const {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (route.method == Method::other) {
      return Error(ErrorKind::config, fmt::format("route {}: no method", route.path));
    }
    if (route.path.empty() || route.path.front() != '/' ||
        route.path.find_first_of("?# \t\r\n") != std::string::npos) {
      return Error(ErrorKind::config,
                   fmt::format("route {} {:?}: a path is '/' followed by path characters",
                               method_name(route.method), route.path));
    }
    if (!route.handler) {
      return Error(ErrorKind::config, fmt::format("route {} {}: no handler",
                                                  method_name(route.method), route.path));
    }
    // Compares with earlier routes only, so each pair is met once and the later of two duplicates
    // is reported.
    for (std::size_t j = 0; j < i; ++j) {
      if (routes_[j].method == route.method && routes_[j].path == route.path) {
        return Error(ErrorKind::config, fmt::format("route {} {} is defined twice",
                                                    method_name(route.method), route.path));
      }
    }
  }
  return {};
}

}  // namespace qv::web
