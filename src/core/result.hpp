#pragma once
// Errors are values: every fallible operation returns result<T>.

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace qv {

enum class ErrorKind {
  generic,
  io,             // file or socket I/O
  config,         // configuration cannot be read into its types
  parse,          // outside text that does not have the expected form
  db_server,      // the database server raised an error (sqlstate set)
  db_connection,  // connection refused, lost or broken
  db_timeout,     // a database operation passed its deadline
  db_decode,      // a result column of another type, NULL, or missing row
  pool_closed,    // the pool was closed for shutdown
  pool_timeout,   // no connection could be had in time
};

class Error {
 public:
  Error() = default;
  explicit Error(ErrorKind kind, std::string text, std::string sqlstate = {})
      : kind_(kind), text_(std::move(text)), sqlstate_(std::move(sqlstate)) {}

  ErrorKind kind() const noexcept { return kind_; }
  // Display text, as it appears in log records.
  const std::string& text() const noexcept { return text_; }
  // Five-character SQLSTATE for db_server errors, empty otherwise.
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  ErrorKind kind_ = ErrorKind::generic;
  std::string text_;
  std::string sqlstate_;
};

// Found by boost::system::result<T, Error>::value() through ADL.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using result = boost::system::result<T, Error>;

}  // namespace qv
