#pragma once
// Vocabulary of the HTTP framework layer: methods, responses, refused inputs.
// Free of Asio and Beast so that any layer can include it.

#include "web/refusal.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::web {

enum class Method : std::uint8_t { get, head, post, put, delete_, patch, options, other };

// "GET", "HEAD", ...; "OTHER" for methods without their own enumerator.
std::string_view method_name(Method method) noexcept;

// What a handler answers. An error status (>= 400) without a body is sent with the
// default error document for that status; every response gets the common headers.
// A header field a handler adds to its response (its value must hold no control
// characters but tab; the name is a token).
struct Header {
  std::string name;
  std::string value;
};

struct Response {
  unsigned status = 200;
  // Empty: no Content-Type. Not owned: text that outlives the response (a literal, a
  // constant), so that an answer costs no copy of it.
  std::string_view content_type;
  std::string body;
  std::vector<Header> headers;  // after the common ones

  // A bare status.
  static Response of(unsigned status) { return Response{status, {}, {}, {}}; }
  static Response with_body(unsigned status, std::string_view content_type, std::string body) {
    return Response{status, content_type, std::move(body), {}};
  }
};


}  // namespace qv::web
