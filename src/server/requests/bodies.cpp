#include "server/requests/bodies.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace qv::server {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

Refusal bad_request(std::string reason) { return Refusal{400, std::move(reason)}; }
Refusal unprocessable(std::string reason) { return Refusal{422, std::move(reason)}; }

// ---------------------------------------------------------------------------------------
// Parsing the body.

// A parser per thread, reused across requests; one that grew for a large body is dropped
// after it, so each thread keeps only a small one between requests.
constexpr std::size_t kKeptParserCapacity = 64 * 1024;

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The copy of a body that the parser reads (padded as it needs, wide integers rewritten),
// kept per thread like the parser: a usual body costs no allocation.
std::string& thread_text() {
  thread_local std::string text;
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `token` is a JSON integer (-?(0|[1-9][0-9]*)) outside the signed 64-bit range.
bool is_integer_beyond_int64(std::string_view token) {
  bool negative = !token.empty() && token[0] == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  if (digits.size() > 1 && digits[0] == '0') return false;  // malformed: left to the parser
  constexpr std::string_view max_positive = "9223372036854775807";
  constexpr std::string_view max_negative = "9223372036854775808";
  const std::string_view limit = negative ? max_negative : max_positive;
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// The parser refuses integers beyond 64 bits as malformed, though they are well-formed
// JSON: a body with such a value in a field must get 422, and one under an unknown key
// must be accepted. Every integer token beyond the signed 64-bit range (the widest any
// field takes) is overwritten in place by a floating-point zero of the same length
// ("0e000..."), which every integer field refuses and unknown keys skip. Strings are left
// alone; malformed tokens are left for the parser to refuse.
void rewrite_wide_integers(char* text, std::size_t size) {
  bool in_string = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    std::size_t end = i;
    while (end < size && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                          text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      ++end;
    }
    if (is_integer_beyond_int64(std::string_view(text + i, end - i))) {
      // At least 19 digits, so there is room for "0e0".
      text[i] = '0';
      text[i + 1] = 'e';
      for (std::size_t k = i + 2; k < end; ++k) text[k] = '0';
    }
    i = end - 1;
  }
}

std::string parse_failure_reason(simdjson::error_code e) {
  return std::string("malformed JSON: ") + simdjson::error_message(e);
}

// Parses `body` and runs `decode` on its root while the document is alive.
template <class T, class Decode>
Input<T> with_document(std::string_view body, Decode&& decode) {
  std::string& text = thread_text();
  try {
    text.assign(body);
    text.append(simdjson::SIMDJSON_PADDING, '\0');
  } catch (const std::bad_alloc&) {
    return Refusal{500, "out of memory reading the body"};
  }
  rewrite_wide_integers(text.data(), body.size());

  // The parser's depth counts an object one level deeper than an array: with one more,
  // kMaxJsonDepth levels of either pass.
  constexpr std::size_t parser_depth = kMaxJsonDepth + 1;
  simdjson::dom::parser& parser = thread_parser();
  if (parser.max_depth() != parser_depth) {
    if (auto e = parser.allocate(std::max(body.size(), std::size_t(4096)), parser_depth)) {
      return Refusal{500, std::string("JSON parser: ") + simdjson::error_message(e)};
    }
  }
  element root;
  auto error = parser.parse(text.data(), body.size(), false).get(root);
  Input<T> out = Refusal{};
  if (error == simdjson::MEMALLOC) {
    out = Refusal{500, parse_failure_reason(error)};
  } else if (error) {
    out = bad_request(parse_failure_reason(error));
  } else {
    out = decode(root);
  }
  if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser{};
  if (text.capacity() > kKeptParserCapacity + simdjson::SIMDJSON_PADDING) std::string().swap(text);
  return out;
}

// ---------------------------------------------------------------------------------------
// Records.

struct Field {
  std::string_view name;
  bool required;
};

template <std::size_t N>
using FieldValues = std::array<std::optional<element>, N>;

std::string quoted(std::string_view path, std::string_view name) {
  std::string s = "\"";
  if (!path.empty()) {
    s += path;
    s += '.';
  }
  s += name;
  s += '"';
  return s;
}

// The elements of a record's fields in declared order: from an object by key (nullopt for
// a key not given), or from an array by position.
template <std::size_t N>
Input<FieldValues<N>> collect_fields(element value, const std::array<Field, N>& fields,
                                       std::string_view record, std::string_view path) {
  FieldValues<N> out{};
  switch (value.type()) {
    case element_type::OBJECT: {
      // (value_unsafe() of a temporary would dangle in the loop: take a copy first.)
      const simdjson::dom::object object = value.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : object) {
        for (std::size_t i = 0; i < N; ++i) {
          if (member.key != fields[i].name) continue;
          if (out[i]) return unprocessable("duplicate field " + quoted(path, fields[i].name));
          out[i] = member.value;
        }
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (!out[i] && fields[i].required) {
          return unprocessable("missing field " + quoted(path, fields[i].name));
        }
      }
      return out;
    }
    case element_type::ARRAY: {
      std::size_t n = 0;
      const simdjson::dom::array array = value.get_array().value_unsafe();
      for (element e : array) {
        if (n == N) {
          return bad_request(std::string(record) + " array has more than " + std::to_string(N) +
                             " elements");
        }
        out[n++] = e;
      }
      if (n < N) {
        return unprocessable(std::string(record) + " array has " + std::to_string(n) +
                             " elements, expected " + std::to_string(N));
      }
      return out;
    }
    default:
      return unprocessable("expected " + std::string(record) + " as an object or an array");
  }
}

bool is_absent(const std::optional<element>& e) {
  return !e || e->type() == element_type::NULL_VALUE;
}

Input<std::string> read_text(const element& e, const std::string& name) {
  std::string_view s;
  if (e.get_string().get(s)) return unprocessable(name + ": expected a string");
  // The database's text cannot hold U+0000: refuse it here rather than fail the transaction.
  if (s.find('\0') != std::string_view::npos) return unprocessable(name + ": text contains U+0000");
  return std::string(s);
}

template <class Int>
Input<Int> read_integer(const element& e, const std::string& name) {
  // Integers written with a fraction or exponent are doubles here, and so are those
  // beyond 64 bits (see rewrite_wide_integers).
  std::int64_t v = 0;
  if (e.type() != element_type::INT64 || e.get_int64().get(v) ||
      v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
    return unprocessable(name + ": expected an integer without fraction or exponent in " +
                         std::to_string(std::numeric_limits<Int>::min()) + ".." +
                         std::to_string(std::numeric_limits<Int>::max()));
  }
  return static_cast<Int>(v);
}

Input<IpNetwork> read_ip_network(const element& e, const std::string& name) {
  auto text = read_text(e, name);
  if (!text) return text.error();
  auto net = IpNetwork::parse(*text);
  if (!net) return unprocessable(name + ": " + net.error().text());
  return *net;
}

Input<Timestamp> read_date_time(const element& e, const std::string& name) {
  auto text = read_text(e, name);
  if (!text) return text.error();
  auto t = parse_rfc3339(*text);
  if (!t) return unprocessable(name + ": " + t.error().text());
  return *t;
}

Input<ClientVersion> read_version(const element& value, std::string_view path) {
  static constexpr std::array<Field, 3> fields{{
      {"major", true},
      {"minor", true},
      {"patch", true},
  }};
  auto values = collect_fields(value, fields, "ClientVersion", path);
  if (!values) return values.error();
  ClientVersion v;
  std::int32_t* targets[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto n = read_integer<std::int32_t>(*(*values)[i], quoted(path, fields[i].name));
    if (!n) return n.error();
    *targets[i] = *n;
  }
  return v;
}

Input<std::optional<ClientVersion>> read_optional_version(const std::optional<element>& e) {
  if (is_absent(e)) return std::optional<ClientVersion>{};
  auto v = read_version(*e, "version");
  if (!v) return v.error();
  return std::optional<ClientVersion>{*v};
}

// ---------------------------------------------------------------------------------------
// The four bodies.

Input<AddRequest> read_add_request(element root) {
  static constexpr std::array<Field, 5> fields{{
      {"destination_ip", true},
      {"jail", true},
      {"expire_time", false},
      {"description", false},
      {"version", false},
  }};
  auto values = collect_fields(root, fields, "AddRequest", "");
  if (!values) return values.error();
  auto& [ip, jail, expire_time, description, version] = *values;
  AddRequest r;
  auto net = read_ip_network(*ip, "\"destination_ip\"");
  if (!net) return net.error();
  r.destination_ip = *net;
  auto jail_text = read_text(*jail, "\"jail\"");
  if (!jail_text) return jail_text.error();
  if (!valid_jail_name(*jail_text)) {
    return unprocessable("\"jail\": expected 1 to " + std::to_string(kMaxJailLength) +
                         " letters, digits, '_', '.' or '-', not starting with '.' or '-'");
  }
  r.jail = std::move(*jail_text);
  if (!is_absent(expire_time)) {
    auto t = read_date_time(*expire_time, "\"expire_time\"");
    if (!t) return t.error();
    r.expire_time = *t;
  }
  if (!is_absent(description)) {
    auto d = read_text(*description, "\"description\"");
    if (!d) return d.error();
    if (d->size() > kMaxDescriptionLength) {
      return unprocessable("\"description\": longer than " + std::to_string(kMaxDescriptionLength) + " bytes");
    }
    r.description = std::move(*d);
  }
  auto v = read_optional_version(version);
  if (!v) return v.error();
  r.version = *v;
  return r;
}

Input<RemoveRequest> read_remove_request(element root) {
  static constexpr std::array<Field, 2> fields{{
      {"destination_ip", true},
      {"version", false},
  }};
  auto values = collect_fields(root, fields, "RemoveRequest", "");
  if (!values) return values.error();
  auto& [ip, version] = *values;
  RemoveRequest r;
  auto net = read_ip_network(*ip, "\"destination_ip\"");
  if (!net) return net.error();
  r.destination_ip = *net;
  auto v = read_optional_version(version);
  if (!v) return v.error();
  r.version = *v;
  return r;
}

Input<ListChangesRequest> read_list_changes_request(element root) {
  static constexpr std::array<Field, 1> fields{{
      {"version", false},
  }};
  auto values = collect_fields(root, fields, "ListChangesRequest", "");
  if (!values) return values.error();
  ListChangesRequest r;
  auto v = read_optional_version((*values)[0]);
  if (!v) return v.error();
  r.version = *v;
  return r;
}

// A list of action ids (64-bit integers) under the key `name`.
Input<std::vector<std::int64_t>> read_id_list(element value, const std::string& name) {
  simdjson::dom::array list;
  if (value.get_array().get(list)) return unprocessable("\"" + name + "\": expected an array of integers");
  const std::string element_name = "\"" + name + "\" element";
  std::vector<std::int64_t> ids;
  for (element e : list) {
    auto id = read_integer<std::int64_t>(e, element_name);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  return ids;
}

// The waiting form: the same record, and in its object form an optional "confirm"
// list of 64-bit integers (null: absent). Read after the record, so the record's own
// faults come first.
Input<ListChangesRequest> read_waiting_list_changes_request(element root) {
  auto r = read_list_changes_request(root);
  if (!r || root.type() != element_type::OBJECT) return r;
  const simdjson::dom::object object = root.get_object().value_unsafe();
  bool seen = false;
  for (simdjson::dom::key_value_pair member : object) {
    if (member.key != "confirm") continue;
    if (seen) return unprocessable("duplicate field \"confirm\"");
    seen = true;
    if (member.value.is_null()) continue;
    auto ids = read_id_list(member.value, "confirm");
    if (!ids) return ids.error();
    r->confirm = std::move(*ids);
  }
  return r;
}

Input<ConfirmRequest> read_confirm_request(element root) {
  static constexpr std::array<Field, 2> fields{{
      {"ids", true},
      {"version", false},
  }};
  auto values = collect_fields(root, fields, "ConfirmRequest", "");
  if (!values) return values.error();
  auto& [ids, version] = *values;
  ConfirmRequest r;
  auto list = read_id_list(*ids, "ids");
  if (!list) return list.error();
  r.ids = std::move(*list);
  auto v = read_optional_version(version);
  if (!v) return v.error();
  r.version = *v;
  return r;
}

}  // namespace

Input<AddRequest> decode_add_request(std::string_view body) {
  return with_document<AddRequest>(body, read_add_request);
}

Input<RemoveRequest> decode_remove_request(std::string_view body) {
  return with_document<RemoveRequest>(body, read_remove_request);
}

Input<ListChangesRequest> decode_list_changes_request(std::string_view body) {
  return with_document<ListChangesRequest>(body, read_list_changes_request);
}

Input<ListChangesRequest> decode_waiting_list_changes_request(std::string_view body) {
  return with_document<ListChangesRequest>(body, read_waiting_list_changes_request);
}

Input<ConfirmRequest> decode_confirm_request(std::string_view body) {
  return with_document<ConfirmRequest>(body, read_confirm_request);
}

}  // namespace qv::server
