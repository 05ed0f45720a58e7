#pragma once
// Statement parameters: each one explicitly typed (by OID) and sent in binary form.
//
//   auto p = pg::Params::of(dn, now, std::optional<std::int32_t>{});   // text, timestamptz, NULL int4
//   p.text(dn).timestamptz(now).int4(major).null(pg::oid::int4);       // the same, one by one
//
// The C++ type of a value gives its SQL type (see ParamTraits below); std::optional<T>
// without a value is a NULL of T's SQL type. Values are copied when added, so a Params
// owns everything it sends.

#include "core/datetime.hpp"
#include "core/ip_network.hpp"
#include "pg/types.hpp"

#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv::pg {

class Params;

// How a C++ value goes into a statement: its SQL type and its binary form.
//   std::string_view, std::string, const char*, char arrays   text
//   std::int32_t                                           integer (int4)
//   std::int64_t                                           bigint (int8)
//   qv::Timestamp, pg::Timestamp (and other sys_time)      timestamp with time zone
//   IpNetwork                                              inet
//   std::vector<std::int64_t>, std::span<const std::int64_t>  bigint[]
//   std::optional<T>                                       T, or NULL of T's type
template <class T>
struct ParamTraits;

class Params {
 public:
  // All values in order, each typed by ParamTraits (a lone Params is taken as it is).
  template <class... A>
  static Params of(const A&... values) {
    if constexpr (sizeof...(A) == 1 && (std::is_same_v<A, Params> && ...)) {
      return Params(values...);
    } else {
      Params p;
      (p.add(values), ...);
      return p;
    }
  }
  template <class T>
  Params& add(const T& value);

  Params& text(std::string_view value);
  Params& int4(std::int32_t value);
  Params& int8(std::int64_t value);
  Params& timestamptz(Timestamp value);
  Params& timestamptz(qv::Timestamp value);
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

template <>
struct ParamTraits<std::string_view> {
  static constexpr Oid type = oid::text;
  static void add(Params& p, std::string_view v) { p.text(v); }
};
template <>
struct ParamTraits<std::string> : ParamTraits<std::string_view> {};
template <>
struct ParamTraits<const char*> : ParamTraits<std::string_view> {};
template <std::size_t N>
struct ParamTraits<char[N]> : ParamTraits<std::string_view> {};
template <>
struct ParamTraits<std::int32_t> {
  static constexpr Oid type = oid::int4;
  static void add(Params& p, std::int32_t v) { p.int4(v); }
};
template <>
struct ParamTraits<std::int64_t> {
  static constexpr Oid type = oid::int8;
  static void add(Params& p, std::int64_t v) { p.int8(v); }
};
template <>
struct ParamTraits<qv::Timestamp> {
  static constexpr Oid type = oid::timestamptz;
  static void add(Params& p, qv::Timestamp v) { p.timestamptz(v); }
};
template <class Duration>
struct ParamTraits<std::chrono::sys_time<Duration>> {
  static constexpr Oid type = oid::timestamptz;
  static void add(Params& p, std::chrono::sys_time<Duration> v) { p.timestamptz(v); }
};
template <>
struct ParamTraits<IpNetwork> {
  static constexpr Oid type = oid::inet;
  static void add(Params& p, const IpNetwork& v) { p.inet(v); }
};
template <>
struct ParamTraits<std::span<const std::int64_t>> {
  static constexpr Oid type = oid::int8_array;
  static void add(Params& p, std::span<const std::int64_t> v) { p.int8_array(v); }
};
template <>
struct ParamTraits<std::vector<std::int64_t>> : ParamTraits<std::span<const std::int64_t>> {};
template <class T>
struct ParamTraits<std::optional<T>> {
  static constexpr Oid type = ParamTraits<T>::type;
  static void add(Params& p, const std::optional<T>& v) {
    if (v) {
      ParamTraits<T>::add(p, *v);
    } else {
      p.null(type);
    }
  }
};

template <class T>
Params& Params::add(const T& value) {
  ParamTraits<std::remove_cvref_t<T>>::add(*this, value);
  return *this;
}

}  // namespace qv::pg
