/*
 * Encodes statement parameters into one shared byte buffer, with types, lengths and start offsets
 * in three parallel arrays. begin() notes the type and where the bytes will start, the caller
 * appends them in network byte order, and end() derives the length. Offsets are kept rather than
 * pointers because the buffer may move as it grows.
 */
#include "pg/params.hpp"

#include <limits>
#include <stdexcept>

namespace qv::pg {

namespace {

// PostgreSQL's epoch, 2000-01-01 00:00:00 UTC, in microseconds after the Unix epoch.
constexpr std::int64_t pg_epoch_us = 946'684'800LL * 1'000'000LL;

// Address family bytes of the binary inet form (not the host's AF_* values).
constexpr char pg_af_inet = 2;
constexpr char pg_af_inet6 = 3;

// Most significant byte first, whatever the host's byte order: 258 becomes 00 00 01 02.
template <class Out>
void put32(Out& out, std::uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.insert(out.end(), b, b + 4);
}

template <class Out>
void put64(Out& out, std::uint64_t v) {
  put32(out, std::uint32_t(v >> 32));
  put32(out, std::uint32_t(v));
}

}  // namespace

void Params::begin(Oid type) {
  types_.push_back(type);
  offsets_.push_back(data_.size());
}

void Params::end() {
  std::size_t n = data_.size() - offsets_.back();
  if (n > std::size_t(std::numeric_limits<int>::max())) {
    throw std::length_error("statement parameter too large");
  }
  lengths_.push_back(int(n));
}

// A length of -1 marks NULL. An empty text has length 0 and a non-null pointer, so the two stay
// distinct.
const char* Params::value(std::size_t i) const noexcept {
  return lengths_[i] < 0 ? nullptr : data_.data() + offsets_[i];
}

Params& Params::text(std::string_view value) {
  begin(oid::text);
  data_.insert(data_.end(), value.begin(), value.end());
  end();
  return *this;
}

Params& Params::int4(std::int32_t value) {
  begin(oid::int4);
  put32(data_, std::uint32_t(value));
  end();
  return *this;
}

Params& Params::int8(std::int64_t value) {
  begin(oid::int8);
  put64(data_, std::uint64_t(value));
  end();
  return *this;
}

Params& Params::timestamptz(Timestamp value) {
  begin(oid::timestamptz);
  // Counted from 2000, so one second past that midnight is sent as 1000000 and earlier times are
  // negative, in two's complement.
  put64(data_, std::uint64_t(value.time_since_epoch().count() - pg_epoch_us));
  end();
  return *this;
}

Params& Params::timestamptz(qv::Timestamp value) {
  begin(oid::timestamptz);
  put64(data_, std::uint64_t(to_pg_timestamptz(value)));
  end();
  return *this;
}

Params& Params::inet(const IpNetwork& value) {
  begin(oid::inet);
  bool v4 = value.family == IpNetwork::Family::v4;
  data_.push_back(v4 ? pg_af_inet : pg_af_inet6);
  data_.push_back(char(value.prefix));
  data_.push_back(0);  // is_cidr
  data_.push_back(v4 ? 4 : 16);
  const char* bytes = reinterpret_cast<const char*>(value.bytes.data());
  data_.insert(data_.end(), bytes, bytes + (v4 ? 4 : 16));
  end();
  return *this;
}

Params& Params::int8_array(std::span<const std::int64_t> values) {
  // Each element takes 12 bytes, 4 of length and 8 of value. Checking before begin() leaves the
  // Params unchanged when this throws. Two elements make 12 + 8 + 24 = 44 bytes; an empty array
  // stops after the first 12.
  if (values.size() > std::size_t(std::numeric_limits<std::int32_t>::max() / 12)) {
    throw std::length_error("array parameter too large");
  }
  begin(oid::int8_array);
  put32(data_, values.empty() ? 0 : 1);  // dimensions
  put32(data_, 0);                       // no NULL elements
  put32(data_, oid::int8);               // element type
  if (!values.empty()) {
    put32(data_, std::uint32_t(values.size()));
    put32(data_, 1);  // lower bound
    for (std::int64_t v : values) {
      put32(data_, 8);
      put64(data_, std::uint64_t(v));
    }
  }
  end();
  return *this;
}

// Adds no bytes but still records an offset, so that index i means the same parameter in all three
// arrays.
Params& Params::null(Oid type) {
  types_.push_back(type);
  offsets_.push_back(data_.size());
  lengths_.push_back(-1);
  return *this;
}

}  // namespace qv::pg
