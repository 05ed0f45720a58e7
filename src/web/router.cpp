#include "web/router.hpp"

#include <fmt/format.h>

namespace qv::web {

Router& Router::add(Method method, std::string path, Handler handler) {
  routes_.push_back(Route{method, std::move(path), std::move(handler)});
  return *this;
}

const Handler* Router::exact(Method method, std::string_view path) const noexcept {
  for (const auto& route : routes_) {
    if (route.method == method && route.path == path) return &route.handler;
  }
  return nullptr;
}

const Handler* Router::find(Method method, std::string_view path) const noexcept {
  if (method == Method::other) return nullptr;
  if (const Handler* found = exact(method, path)) return found;
  if (method == Method::head) return exact(Method::get, path);
  return nullptr;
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
