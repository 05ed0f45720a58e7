#include "web/http.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace qv::web {

std::string_view method_name(Method method) noexcept {
  switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::delete_: return "DELETE";
    case Method::patch: return "PATCH";
    case Method::options: return "OPTIONS";
    case Method::other: break;
  }
  return "OTHER";
}

void throw_exception_from_error(const Refusal& refusal, const boost::source_location&) {
  throw std::runtime_error(fmt::format("request input refused with {}: {}", refusal.status, refusal.reason));
}

}  // namespace qv::web
