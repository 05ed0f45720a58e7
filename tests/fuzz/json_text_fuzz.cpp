// JSON string writer: any UTF-8 text comes out as a JSON string that a strict reader
// turns back into the same bytes, with no raw control character in it.
#include "core/json_text.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!simdjson::validate_utf8(text.data(), text.size())) return 0;
  std::string out;
  qv::append_json_string(out, text);
  for (unsigned char c : out) {
    if (c < 0x20) std::abort();
  }
  static simdjson::dom::parser parser;
  simdjson::padded_string padded(out);
  std::string_view back;
  if (parser.parse(padded).get_string().get(back) || back != text) std::abort();

  std::string number;
  std::int64_t v = 0;
  std::memcpy(&v, data, size < sizeof v ? size : sizeof v);
  qv::append_json_int64(number, v);
  simdjson::padded_string padded_number(number);
  std::int64_t v_back = 0;
  if (parser.parse(padded_number).get_int64().get(v_back) || v_back != v) std::abort();
  return 0;
}
