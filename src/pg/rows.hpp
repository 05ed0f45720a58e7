#pragma once
// Query results in binary form and their strict, typed decoding.
//
// Every read checks, before it looks at a byte: that the column exists, that its type
// is one the C++ type accepts, that the value is not NULL (unless std::optional is
// asked for) and that its binary length is what the type requires. Any mismatch is a
// db_decode error naming the column and both types.
//
// Supported types:
//   std::int64_t              bigint (int8) only
//   std::int32_t              integer (int4) only
//   bool                      boolean only
//   Interval                  interval
//   std::string, string_view  text, varchar, bpchar, name, citext (view valid while the Rows lives)
//   IpNetwork                 inet or cidr
//   Timestamp                 timestamp with time zone (finite values)
//   std::vector<std::int64_t> bigint[] without NULL elements, at most one dimension
//   std::optional<T>          any of the above, NULL read as nullopt

#include "core/ip_network.hpp"
#include "pg/error.hpp"
#include "pg/types.hpp"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

struct pg_result;

namespace qv::pg {

struct ResultDeleter {
  void operator()(pg_result* r) const noexcept;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

class Rows;

// One cell as the decoders see it.
struct Cell {
  std::string_view column;  // column name
  int index;                // column index
  Oid type;
  bool null;
  const char* data;
  int length;
  Oid citext;  // OID of citext on this connection, 0 when unknown
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct Decoder;  // specialised below for the supported types

#define QV_PG_DECODER(T)                   \
  template <>                              \
  struct Decoder<T> {                      \
    static result<T> decode(const Cell&);  \
    static bool accepts(const Cell&);      \
    static const char* expected();         \
  }
QV_PG_DECODER(std::int64_t);
QV_PG_DECODER(std::int32_t);
QV_PG_DECODER(bool);
QV_PG_DECODER(Interval);
QV_PG_DECODER(std::string);
QV_PG_DECODER(std::string_view);
QV_PG_DECODER(IpNetwork);
QV_PG_DECODER(Timestamp);
QV_PG_DECODER(std::vector<std::int64_t>);
#undef QV_PG_DECODER

Error null_error(const Cell& cell, const char* expected);
Error type_error(const Cell& cell, const char* expected);

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// One value for one column, a tuple for several.
template <class... T>
struct Decoded {
  using type = std::tuple<T...>;
};
template <class T>
struct Decoded<T> {
  using type = T;
};
}  // namespace detail

template <class... T>
using decoded_t = typename detail::Decoded<T...>::type;

class Row {
 public:
  Row(const Rows& rows, int index) : rows_(&rows), index_(index) {}

  template <class T>
  result<T> get(int column) const {
    auto c = cell(column);
    if (!c) return c.error();
    return decode<T>(*c);
  }
  template <class T>
  result<T> get(std::string_view column) const {
    auto c = cell(column);
    if (!c) return c.error();
    return decode<T>(*c);
  }

  // Several columns (indexes or names), decoded in the order given: the first that fails
  // is the result. Without columns: 0, 1, 2, ... One type gives a value, several a tuple.
  template <class... T, class... C>
  result<decoded_t<T...>> columns(const C&... cols) const {
    if constexpr (sizeof...(C) == 0) {
      return columns_at<T...>(std::index_sequence_for<T...>{});
    } else {
      static_assert(sizeof...(T) == sizeof...(C), "one type per column");
      return decode_columns<T...>(std::index_sequence_for<T...>{}, cols...);
    }
  }

  int index() const noexcept { return index_; }
  result<Cell> cell(int column) const;
  // The first column with exactly this name (no case folding).
  result<Cell> cell(std::string_view column) const;

 private:
  template <class T>
  static result<T> decode(const Cell& c) {
    if constexpr (detail::is_optional<T>::value) {
      using V = typename T::value_type;
      if (c.null) return T{};
      auto v = detail::Decoder<V>::decode(c);
      if (!v) return v.error();
      return T(std::move(*v));
    } else {
      if (c.null) return detail::null_error(c, detail::Decoder<T>::expected());
      return detail::Decoder<T>::decode(c);
    }
  }

  template <class... T, std::size_t... I>
  result<decoded_t<T...>> columns_at(std::index_sequence<I...> seq) const {
    return decode_columns<T...>(seq, int(I)...);
  }

  template <class... T, std::size_t... I, class... C>
  result<decoded_t<T...>> decode_columns(std::index_sequence<I...>, const C&... cols) const {
    std::tuple<T...> out;
    std::optional<Error> failed;
    auto one = [&](auto& slot, const auto& col) {
      if (failed) return;
      auto v = get<std::remove_cvref_t<decltype(slot)>>(col);
      if (v) {
        slot = std::move(*v);
      } else {
        failed = std::move(v).error();
      }
    };
    (one(std::get<I>(out), cols), ...);
    if (failed) return std::move(*failed);
    if constexpr (sizeof...(T) == 1) {
      return std::move(std::get<0>(out));
    } else {
      return out;
    }
  }

  // The value of this row in the column `c` names.
  result<Cell> with_value(result<Cell> c) const;
  const Rows* rows_;
  int index_;
};

// The rows of one statement (all of them, or at most the first for a first-row query).
class Rows {
 public:
  Rows() = default;
  Rows(ResultPtr result, Oid citext);

  int size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  int columns() const noexcept;
  std::string_view column_name(int column) const;
  Oid column_type(int column) const;
  std::optional<int> column_index(std::string_view name) const;
  // The command tag ("SELECT 1", "CALL", ...).
  std::string_view command_tag() const;

  // Precondition: 0 <= row < size().
  Row operator[](int row) const { return Row(*this, row); }
  // The first row, or a decode error when there is none.
  result<Row> first() const;
  // The one row, or a decode error when there is none or more than one.
  result<Row> single() const;

  // That each column (index or name) exists, in binary form, with a type its T reads
  // (std::optional<T> as T), whatever the rows hold, none included: the first failure,
  // as a read of a value would report it.
  template <class... T, class... C>
  result<void> expect_columns(const C&... cols) const {
    static_assert(sizeof...(T) == sizeof...(C), "one type per column");
    std::optional<Error> failed;
    auto one = [&]<class V>(const auto& col) {
      if (failed) return;
      using D = detail::Decoder<typename detail::Unwrapped<V>::type>;
      auto c = column_cell(col);
      if (!c) {
        failed = std::move(c).error();
      } else if (!D::accepts(*c)) {
        failed = detail::type_error(*c, D::expected());
      }
    };
    (one.template operator()<T>(cols), ...);
    if (failed) return std::move(*failed);
    return {};
  }

  // The columns of every row, in row order (see Row::columns); the first failure ends it.
  template <class... T, class... C>
  result<std::vector<decoded_t<T...>>> decode(const C&... cols) const {
    std::vector<decoded_t<T...>> out;
    out.reserve(std::size_t(size()));
    for (int i = 0, n = size(); i < n; ++i) {
      auto v = Row(*this, i).columns<T...>(cols...);
      if (!v) return std::move(v).error();
      out.push_back(std::move(*v));
    }
    return out;
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    iterator() = default;
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return Row(*rows_, i_); }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { auto t = *this; ++i_; return t; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
   private:
    const Rows* rows_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  friend class Row;
  // A column's name, index and type, without a value (as a NULL).
  result<Cell> column_cell(int column) const;
  result<Cell> column_cell(std::string_view column) const;
  ResultPtr result_;
  Oid citext_ = 0;
};

}  // namespace qv::pg
