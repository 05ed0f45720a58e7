/*
 * Turns a libpq result in binary form into typed C++ values, or into decode errors that name the
 * column. A read goes from Row::cell through Rows::column_cell, which finds the column and checks
 * its format, to Row::with_value, which adds this row's bytes; the Cell then goes to the Decoder
 * for the requested type. Decoders check type, then length, then content before they build a
 * value. Cells and string views point into memory the Rows owns, so they must not outlive it.
 */
#include "pg/rows.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qv::pg {

std::string type_name(Oid type) {
  switch (type) {
    case oid::boolean: return "boolean";
    case oid::name: return "name";
    case oid::int8: return "bigint";
    case oid::int2: return "smallint";
    case oid::int4: return "integer";
    case oid::text: return "text";
    case oid::oid: return "oid";
    case oid::cidr: return "cidr";
    case oid::float4: return "real";
    case oid::float8: return "double precision";
    case oid::inet: return "inet";
    case oid::int8_array: return "bigint[]";
    case oid::bpchar: return "character";
    case oid::varchar: return "character varying";
    case oid::timestamp: return "timestamp without time zone";
    case oid::timestamptz: return "timestamp with time zone";
    case oid::interval: return "interval";
    case oid::numeric: return "numeric";
    case oid::void_: return "void";
    default: return fmt::format("type {}", type);
  }
}

void ResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }

namespace {

// Microseconds from 1970-01-01 to 2000-01-01 UTC, the instant binary timestamps count from: 10,957
// days of 86,400 seconds.
constexpr std::int64_t pg_epoch_us = 946'684'800LL * 1'000'000LL;

// Reads a big-endian word byte by byte, so neither host byte order nor alignment matters. The
// unsigned char view prevents sign extension: a byte 0x80 in a signed char would otherwise set the
// upper bits too. Callers check the length first.
std::uint32_t get32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(u[0]) << 24 | std::uint32_t(u[1]) << 16 | std::uint32_t(u[2]) << 8 |
         std::uint32_t(u[3]);
}

std::uint64_t get64(const char* p) { return std::uint64_t(get32(p)) << 32 | get32(p + 4); }

std::string describe(const Cell& c) { return fmt::format("column \"{}\" (index {})", c.column, c.index); }

Error decode_error(std::string text) { return Error(ErrorKind::decode, std::move(text)); }

Error malformed(const Cell& c, const char* what) {
  return decode_error(fmt::format("{}: malformed {} value ({} bytes)", describe(c), what, c.length));
}

// citext comes from an extension, so its OID differs between databases and travels in the cell.
// The zero test keeps an unknown citext from matching a cell whose type is 0.
bool is_text_type(const Cell& c) {
  return c.type == oid::text || c.type == oid::varchar || c.type == oid::bpchar ||
         c.type == oid::name || (c.citext != 0 && c.type == c.citext);
}

}  // namespace

namespace detail {

// type_name has no entry for citext, so it is recognised here by the connection's OID instead of
// appearing as a bare number.
Error type_error(const Cell& c, const char* expected) {
  std::string found = c.type != 0 && c.type == c.citext ? "citext" : type_name(c.type);
  return decode_error(fmt::format("{}: expected {}, found {}", describe(c), expected, found));
}

// Row::decode returns this before it calls a decoder, because a NULL cell has no data pointer to
// read.
Error null_error(const Cell& c, const char* expected) {
  return decode_error(fmt::format("{}: unexpected NULL, expected {}", describe(c), expected));
}

const char* Decoder<std::int64_t>::expected() { return "bigint"; }
bool Decoder<std::int64_t>::accepts(const Cell& c) { return c.type == oid::int8; }
// The decoders share this order: accepts first, then the length, and only then the bytes. accepts
// stands apart because Rows::expect_columns uses it without a value.
result<std::int64_t> Decoder<std::int64_t>::decode(const Cell& c) {
  if (!accepts(c)) return type_error(c, expected());
  if (c.length != 8) return malformed(c, "bigint");
  return std::int64_t(get64(c.data));
}

const char* Decoder<bool>::expected() { return "boolean"; }
bool Decoder<bool>::accepts(const Cell& c) { return c.type == oid::boolean; }
result<bool> Decoder<bool>::decode(const Cell& c) {
  if (!accepts(c)) return type_error(c, expected());
  if (c.length != 1 || (c.data[0] != 0 && c.data[0] != 1)) return malformed(c, "boolean");
  return c.data[0] == 1;
}

const char* Decoder<Interval>::expected() { return "interval"; }
bool Decoder<Interval>::accepts(const Cell& c) { return c.type == oid::interval; }
result<Interval> Decoder<Interval>::decode(const Cell& c) {
  if (!accepts(c)) return type_error(c, expected());
  if (c.length != 16) return malformed(c, "interval");
  // Wire order is microseconds at 0, days at 8 and months at 12. One month, two days and three
  // seconds arrive as 3000000, 2, 1.
  return Interval{std::int64_t(get64(c.data)), std::int32_t(get32(c.data + 8)), std::int32_t(get32(c.data + 12))};
}

const char* Decoder<std::int32_t>::expected() { return "integer"; }
bool Decoder<std::int32_t>::accepts(const Cell& c) { return c.type == oid::int4; }
result<std::int32_t> Decoder<std::int32_t>::decode(const Cell& c) {
  if (!accepts(c)) return type_error(c, expected());
  if (c.length != 4) return malformed(c, "integer");
  return std::int32_t(get32(c.data));
}

const char* Decoder<std::string_view>::expected() { return "a character type"; }
bool Decoder<std::string_view>::accepts(const Cell& c) { return is_text_type(c); }
result<std::string_view> Decoder<std::string_view>::decode(const Cell& c) {
  if (!accepts(c)) return type_error(c, expected());
  // No copy is made: the view points into the result and ends with it.
  return std::string_view(c.data, std::size_t(c.length));
}

const char* Decoder<std::string>::expected() { return "a character type"; }
bool Decoder<std::string>::accepts(const Cell& c) { return is_text_type(c); }
result<std::string> Decoder<std::string>::decode(const Cell& c) {
  auto v = Decoder<std::string_view>::decode(c);
  if (!v) return v.error();
  return std::string(*v);
}

const char* Decoder<IpNetwork>::expected() { return "inet or cidr"; }
bool Decoder<IpNetwork>::accepts(const Cell& c) { return c.type == oid::inet || c.type == oid::cidr; }
result<IpNetwork> Decoder<IpNetwork>::decode(const Cell& c) {
  if (!accepts(c)) return type_error(c, expected());
  // family, bits, is_cidr, address length, address bytes
  if (c.length != 8 && c.length != 20) return malformed(c, "inet");
  auto u = reinterpret_cast<const unsigned char*>(c.data);
  IpNetwork n;
  std::size_t size;
  // The family byte is PostgreSQL's own numbering, 2 for IPv4 and 3 for IPv6. Family, address
  // length and total length must agree, so the copy below stays inside the value.
  if (u[0] == 2 && u[3] == 4 && c.length == 8) {
    n.family = IpNetwork::Family::v4;
    size = 4;
  } else if (u[0] == 3 && u[3] == 16 && c.length == 20) {
    n.family = IpNetwork::Family::v6;
    size = 16;
  } else {
    return malformed(c, "inet");
  }
  if (u[1] > size * 8 || u[2] > 1) return malformed(c, "inet");
  n.prefix = u[1];
  std::memcpy(n.bytes.data(), u + 4, size);
  return n;
}

const char* Decoder<Timestamp>::expected() { return "timestamp with time zone"; }
bool Decoder<Timestamp>::accepts(const Cell& c) { return c.type == oid::timestamptz; }
result<Timestamp> Decoder<Timestamp>::decode(const Cell& c) {
  if (!accepts(c)) return type_error(c, expected());
  if (c.length != 8) return malformed(c, "timestamp");
  auto v = std::int64_t(get64(c.data));
  std::int64_t unix_us;
  // The two extreme values stand for infinity and -infinity. Finite values near the top can still
  // overflow when moved to the Unix epoch, hence the checked addition. A stored 0 becomes
  // 946684800000000, the start of 2000.
  if (v == std::numeric_limits<std::int64_t>::max() || v == std::numeric_limits<std::int64_t>::min() ||
      __builtin_add_overflow(v, pg_epoch_us, &unix_us)) {
    return decode_error(fmt::format("{}: infinite or out-of-range timestamp", describe(c)));
  }
  return Timestamp(std::chrono::microseconds(unix_us));
}

const char* Decoder<std::vector<std::int64_t>>::expected() { return "bigint[]"; }
bool Decoder<std::vector<std::int64_t>>::accepts(const Cell& c) { return c.type == oid::int8_array; }
result<std::vector<std::int64_t>> Decoder<std::vector<std::int64_t>>::decode(const Cell& c) {
  if (!accepts(c)) return type_error(c, expected());
  if (c.length < 12) return malformed(c, "bigint[]");
  std::uint32_t ndim = get32(c.data), elem = get32(c.data + 8);
  if (elem != oid::int8 || ndim > 1) return malformed(c, "bigint[]");
  std::vector<std::int64_t> out;
  // An empty array has no dimension block, so its 12-byte header is the whole value.
  if (ndim == 0) {
    if (c.length != 12) return malformed(c, "bigint[]");
    return out;
  }
  if (c.length < 20) return malformed(c, "bigint[]");
  std::uint32_t n = get32(c.data + 12);
  std::size_t len = std::size_t(c.length), off = 20;
  // The count comes from the data, so the reservation is capped by what the bytes could hold at 12
  // per element (4 of length, 8 of value).
  out.reserve(std::min<std::size_t>(n, len / 12));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (off + 4 > len) return malformed(c, "bigint[]");
    std::uint32_t l = get32(c.data + off);
    // A length of -1 marks a NULL element with no value bytes. It is tested before the length
    // check below, which would otherwise report it as malformed.
    if (l == 0xffffffffu) return decode_error(fmt::format("{}: NULL element in bigint[]", describe(c)));
    if (l != 8 || off + 12 > len) return malformed(c, "bigint[]");
    out.push_back(std::int64_t(get64(c.data + off + 4)));
    off += 12;
  }
  // Leftover bytes mean the count and the data disagree. With two elements, off goes 20, 32, 44,
  // so len must be 44.
  if (off != len) return malformed(c, "bigint[]");
  return out;
}

}  // namespace detail

Rows::Rows(ResultPtr result, Oid citext) : result_(std::move(result)), citext_(citext) {}

// A default-constructed Rows holds no result and reads as zero rows and zero columns.
int Rows::size() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }
int Rows::columns() const noexcept { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Rows::column_name(int column) const {
  // PQfname returns null for a column out of range, and a string_view must not be built from null.
  const char* n = result_ ? PQfname(result_.get(), column) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}

Oid Rows::column_type(int column) const { return result_ ? PQftype(result_.get(), column) : 0; }

std::optional<int> Rows::column_index(std::string_view name) const {
  for (int i = 0, n = columns(); i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

std::string_view Rows::command_tag() const {
  const char* t = result_ ? PQcmdStatus(result_.get()) : nullptr;
  return t ? std::string_view(t) : std::string_view();
}

result<Row> Rows::first() const {
  if (empty()) return decode_error("query returned no rows");
  // The Row keeps a pointer to this Rows, so the Rows must stay alive and in place while the Row
  // is used.
  return Row(*this, 0);
}

result<Row> Rows::single() const {
  if (empty()) return decode_error("query returned no rows");
  if (size() > 1) return decode_error(fmt::format("query returned {} rows, expected one", size()));
  return Row(*this, 0);
}

result<Cell> Rows::column_cell(int column) const {
  int n = columns();
  // Without a result n is 0, so every index is refused here and the libpq calls below have a
  // result to work on.
  if (column < 0 || column >= n) {
    return decode_error(fmt::format("column index {} out of range ({} columns)", column, n));
  }
  // Format 1 is binary. A bigint sent as the text 12345678 is also eight bytes long and would pass
  // the decoder's length check with a wrong value.
  if (PQfformat(result_.get(), column) != 1) {
    return decode_error(fmt::format("column \"{}\" (index {}) is not in binary form", column_name(column), column));
  }
  // Marked NULL with no data until with_value fills in a row's value; expect_columns needs only
  // the name and type.
  return Cell{column_name(column), column, column_type(column), true, nullptr, 0, citext_};
}

result<Cell> Rows::column_cell(std::string_view column) const {
  auto i = column_index(column);
  if (!i) {
    std::string names;
    for (int k = 0; k < columns(); ++k) names += (k ? ", " : "") + std::string(column_name(k));
    return decode_error(fmt::format("no column \"{}\" in result (columns: {})", column, names));
  }
  return column_cell(*i);
}

result<Cell> Row::cell(int column) const { return with_value(rows_->column_cell(column)); }

result<Cell> Row::cell(std::string_view column) const { return with_value(rows_->column_cell(column)); }

// A lookup error passes through unchanged. On success column_cell has already shown that a result
// exists; the row index is not checked here.
result<Cell> Row::with_value(result<Cell> c) const {
  if (!c) return c;
  pg_result* r = rows_->result_.get();
  // libpq gives an empty string for NULL, so only PQgetisnull tells it apart from an empty text
  // value.
  c->null = PQgetisnull(r, index_, c->index) != 0;
  if (!c->null) {
    c->data = PQgetvalue(r, index_, c->index);
    c->length = PQgetlength(r, index_, c->index);
  }
  return c;
}

}  // namespace qv::pg
