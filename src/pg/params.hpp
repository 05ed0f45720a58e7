#pragma once
// Statement parameters: each one explicitly typed (by OID) and sent in binary form.
//
//   pg::Params p;
//   p.text(dn).timestamptz(now).int4(major).null(pg::oid::int4);
//
// Values are copied when added, so a Params owns everything it sends.

#include "core/ip_network.hpp"
#include "pg/types.hpp"

#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pg {

class Params {
 public:
  Params& text(std::string_view value);
  Params& int4(std::int32_t value);
  Params& int8(std::int64_t value);
  Params& timestamptz(Timestamp value);
  template <class Duration>
  Params& timestamptz(std::chrono::sys_time<Duration> value) {
    return timestamptz(std::chrono::floor<std::chrono::microseconds>(value));
  }
  // inet: address family, prefix length, the is-cidr flag cleared, the address bytes.
  Params& inet(const IpNetwork& value);
  // int8[]: a one-dimensional array (lower bound 1) without NULL elements; empty is '{}'.
  Params& int8_array(std::span<const std::int64_t> values);
  // SQL NULL, typed.
  Params& null(Oid type);

  std::size_t size() const noexcept { return types_.size(); }
  bool empty() const noexcept { return types_.empty(); }
  std::span<const Oid> types() const noexcept { return {types_.data(), types_.size()}; }
  // Binary value of parameter i; nullptr for NULL. Valid until the Params changes.
  const char* value(std::size_t i) const noexcept;
  // Byte length of parameter i; -1 for NULL.
  int length(std::size_t i) const noexcept { return lengths_[i]; }
  const int* lengths() const noexcept { return lengths_.data(); }

 private:
  void begin(Oid type);
  void end();

  // Inline room for the usual statement: no allocation below 8 parameters and 256 bytes.
  boost::container::small_vector<Oid, 8> types_;
  boost::container::small_vector<int, 8> lengths_;
  boost::container::small_vector<std::size_t, 8> offsets_;
  boost::container::small_vector<char, 256> data_;
};

}  // namespace qv::pg
