#pragma once
// How this client reports failures (all as qv::Error values):
//
//   db_server      the server raised an error; sqlstate() is its SQLSTATE and the text is
//                  "error returned from database: " + the server's primary message
//   db_connection  the connection could not be opened, was lost or broke; sqlstate() is the
//                  server's code when it sent one (53300, 57P01, 28P01, ...), else
//                  "08001" when nothing accepted the connection (refused, no socket file)
//                  or "08006" for any other connection failure
//   db_timeout     an operation passed its deadline (the connection is then closed)
//   db_decode      a result column of another type, a NULL, a malformed value, no row
//   pool_closed    the pool was closed for shutdown
//   pool_timeout   no connection could be had within the pool's time limit
//
// No text made here contains a password from a connection URL (to show a URL, use
// qv::redact_connection_string from core/redact.hpp).

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace qv::pg {

// SQLSTATEs set by this client for connection failures that the server did not describe.
inline constexpr std::string_view sqlstate_not_accepted = "08001";
inline constexpr std::string_view sqlstate_connection_failure = "08006";

// True for connection failures that a start-up or an acquire retries after a pause:
// refused at the network level (08001), too many connections (53300), cannot connect now (57P03).
bool is_transient_connect_error(const Error& e) noexcept;

}  // namespace qv::pg
