#pragma once
// The JSON text the service writes (the change feed): compact, with minimal escaping.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Appends `utf8` as a JSON string, quotes included. Only the quotation mark, the reverse
// solidus and U+0000..U+001F are escaped: \b \t \n \f \r where JSON has a short form,
// else \u00xx in lower-case hex. Every other byte, the solidus and non-ASCII included, is
// copied as it is (the text is expected to be UTF-8 already; it is not re-checked).
void append_json_string(std::string& out, std::string_view utf8);

// Appends a JSON number in plain decimal, "-" in front when negative.
void append_json_int64(std::string& out, std::int64_t value);

}  // namespace qv
