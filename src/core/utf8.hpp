#pragma once
// UTF-8 checks for text that comes from outside (headers, bodies).

#include <cstddef>
#include <string_view>

namespace qv {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `text[at]`, or 0
// when the bytes there are not one (a stray continuation byte, a truncated or overlong
// sequence, a surrogate, a code point beyond U+10FFFF). `at` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// True when all of `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace qv
