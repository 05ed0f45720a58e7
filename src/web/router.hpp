#pragma once
// Routes on method and exact path. HEAD falls back to the GET route of the same path.

#include "core/result.hpp"
#include "web/http.hpp"
#include "web/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::web {

// A handler answers one request. It runs on the request's connection task; state it
// needs is captured when the route is added and must outlive the service.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  // Adds a route. Conflicts (the same method and path twice, a path not starting with
  // '/') are reported by check() at launch.
  Router& add(Method method, std::string path, Handler handler);

  // The handler for this method and path, or nullptr (the request gets 404).
  // HEAD without a route of its own is served by the GET route of the path.
  const Handler* find(Method method, std::string_view path) const noexcept;

  // The same lookup, with the route's position in the table (the order of add()).
  struct Found {
    const Handler* handler = nullptr;
    std::size_t index = 0;
  };
  Found lookup(Method method, std::string_view path) const noexcept;

  // The method and path of the route at `index` (0 <= index < size()).
  Method method(std::size_t index) const noexcept { return routes_[index].method; }
  const std::string& path(std::size_t index) const noexcept { return routes_[index].path; }

  // Empty when the table is sound; else the first conflict.
  result<void> check() const;

  std::size_t size() const noexcept { return routes_.size(); }

 private:
  struct Route {
    Method method;
    std::string path;
    Handler handler;
  };
  Found exact(Method method, std::string_view path) const noexcept;
  std::vector<Route> routes_;
};

}  // namespace qv::web
