#pragma once
// Serializes the head of a response: status line, common headers, framing headers.

#include "web/http.hpp"

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace qv::web::detail {

enum class ConnectionHeader { none, close, keep_alive };

struct ResponseHead {
  unsigned status = 200;
  std::string_view content_type;                // empty: none
  std::optional<std::uint64_t> content_length;  // empty: none (204, 304)
  ConnectionHeader connection = ConnectionHeader::none;
  std::optional<std::string_view> server;       // the Server header, when set
  std::span<const Header> extra;                // the handler's own, checked
};

// Appends the serialized head (ending in the blank line) to `out`.
void serialize_head(std::string& out, const ResponseHead& head);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per second.
std::string_view http_date();

// True when the text may be sent as a header value (no control characters but tab).
bool valid_header_value(std::string_view value) noexcept;
// True when the text is a header field name (an RFC 9110 token).
bool valid_header_name(std::string_view name) noexcept;

}  // namespace qv::web::detail
