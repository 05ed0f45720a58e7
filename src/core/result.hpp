#pragma once
// Errors are values: every fallible operation returns result<T>.

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace qv {

enum class ErrorKind {
  generic,
  io,      // file or socket I/O
  config,  // configuration cannot be read into its types
  parse,   // outside text that does not have the expected form
};

class Error {
 public:
  Error() = default;
  explicit Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const noexcept { return kind_; }
  // Display text, as it appears in log records.
  const std::string& text() const noexcept { return text_; }

 private:
  ErrorKind kind_ = ErrorKind::generic;
  std::string text_;
};

// Found by boost::system::result<T, Error>::value() through ADL.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using result = boost::system::result<T, Error>;

}  // namespace qv

// Error propagation inside a coroutine whose value is a result of the same error type:
//
//   QV_CO_TRY(auto rows, co_await tx.query(sql, id));   // declares rows from the value
//   QV_CO_CHECK(co_await tx.commit());                  // a result<void>
//
// On an error, the coroutine returns that error at once. `decl` holds no comma (declare
// a structured binding on the line after).
#define QV_CO_CONCAT_(a, b) a##b
#define QV_CO_CONCAT(a, b) QV_CO_CONCAT_(a, b)
#define QV_CO_TRY(decl, ...)                                                                      \
  auto QV_CO_CONCAT(qv_try_, __LINE__) = (__VA_ARGS__);                                           \
  if (!QV_CO_CONCAT(qv_try_, __LINE__)) co_return std::move(QV_CO_CONCAT(qv_try_, __LINE__)).error(); \
  decl = std::move(*QV_CO_CONCAT(qv_try_, __LINE__))
#define QV_CO_CHECK(...)                                                        \
  if (auto QV_CO_CONCAT(qv_check_, __LINE__) = (__VA_ARGS__); !QV_CO_CONCAT(qv_check_, __LINE__)) \
  co_return std::move(QV_CO_CONCAT(qv_check_, __LINE__)).error()
