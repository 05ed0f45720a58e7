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

// The value of a response's Content-Type: a constant of the program (a literal or a
// constexpr text), fixed when the program is compiled. A response holds it without a
// copy; a runtime string, which could be gone before the answer is written, does not
// compile here. Empty: no Content-Type.
class ContentType {
 public:
  constexpr ContentType() noexcept = default;
  consteval ContentType(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  constexpr operator std::string_view() const noexcept { return text_; }  // NOLINT
  constexpr bool empty() const noexcept { return text_.empty(); }

 private:
  std::string_view text_;
};

struct Response {
  unsigned status = 200;
  ContentType content_type;
  std::string body;
  std::vector<Header> headers;  // after the common ones

  // A bare status.
  static Response of(unsigned status) { return Response{status, {}, {}, {}}; }
  static Response with_body(unsigned status, ContentType content_type, std::string body) {
    return Response{status, content_type, std::move(body), {}};
  }
};


}  // namespace qv::web
