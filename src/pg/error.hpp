#pragma once
// How this client reports failures: pg::Error values, with these kinds:
//
//   server        the server raised an error; sqlstate() is its SQLSTATE, message() its
//                 primary message, and the text is "error returned from database: " +
//                 that message
//   connection    the connection could not be opened, was lost or broke; sqlstate() is the
//                 server's code when it sent one (53300, 57P01, 28P01, ...), else "08001"
//                 when nothing accepted the connection (refused, no socket file),
//                 "25006" when libpq refused the servers it reached for not taking
//                 writes (target_session_attrs), or "08006" for any other failure
//   timeout       an operation passed its deadline (the connection is then closed)
//   decode        a result column of another type, a NULL, a malformed value, no row
//   pool_closed   the pool was closed for shutdown
//   pool_timeout  no connection could be had within the pool's time limit
//
// Using the client against its rules (a second transaction on one connection, a call on
// a finished transaction, a pool used from another event loop than its own) is a
// programming error: it throws std::logic_error rather than returning an Error.
//
// No text made here contains a password from a connection URL (to show a URL, use
// qv::redact_connection_string from core/redact.hpp).

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::pg {

enum class ErrorKind { server, connection, timeout, decode, pool_closed, pool_timeout };

class Error {
 public:
  Error() = default;
  explicit Error(ErrorKind kind, std::string text, std::string sqlstate = {})
      : kind_(kind), text_(std::move(text)), sqlstate_(std::move(sqlstate)) {}
  // An error the server raised: its primary message and SQLSTATE.
  static Error from_server(std::string message, std::string sqlstate);

  ErrorKind kind() const noexcept { return kind_; }
  // Display text, as it appears in log records.
  const std::string& text() const noexcept { return text_; }
  // What went wrong, without the text's framing: the server's own message for an error
  // made by from_server(), the display text for any other.
  const std::string& message() const noexcept { return server_message_ ? *server_message_ : text_; }
  // Five-character SQLSTATE (server errors, and connection errors as described above).
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  ErrorKind kind_ = ErrorKind::connection;
  std::string text_;
  std::string sqlstate_;
  std::optional<std::string> server_message_;
};

// Found by boost::system::result<T, Error>::value() through ADL.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using result = boost::system::result<T, Error>;

// SQLSTATEs set by this client for connection failures that the server did not describe.
inline constexpr std::string_view sqlstate_not_accepted = "08001";
inline constexpr std::string_view sqlstate_connection_failure = "08006";
// A write refused by a read-only server or session: the connection it came on is closed.
inline constexpr std::string_view sqlstate_read_only_transaction = "25006";

// True for connection failures that a start-up or an acquire retries after a pause:
// refused at the network level or closed by the server before it answered (08001: a
// server stopping or killed, as in a failover), too many connections (53300), cannot connect now
// (57P03), and every server reached refused for not taking writes when the URL asks for
// one that does (25006: target_session_attrs, while a failover promotes a new primary).
bool is_transient_connect_error(const Error& e) noexcept;

// Throws std::logic_error with `what` (a use of the client against its rules).
[[noreturn]] void misuse(const char* what);

}  // namespace qv::pg
