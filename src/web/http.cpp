/*
 * Turns a Method into its upper-case HTTP name, a view of a literal; a value matching no case also
 * gives "OTHER".
 */
#include "web/http.hpp"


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

}  // namespace qv::web
