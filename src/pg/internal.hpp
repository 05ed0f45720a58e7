#pragma once
// Internals shared by the pg sources (not part of the library's interface).

#include "pg/error.hpp"

#include <string>
#include <string_view>
#include <vector>

struct pg_result;

namespace qv::pg::detail {

// Passwords written in a URL or key/value string (raw and percent-decoded forms).
std::vector<std::string> url_passwords(std::string_view url);
// `text` with every occurrence of each secret replaced by "***".
std::string scrub(std::string text, const std::vector<std::string>& secrets);
// libpq's multi-line messages as one line.
std::string one_line(std::string_view text);

// server: Error::from_server with the primary message and the SQLSTATE.
Error server_error(const pg_result* r);
// connection: a connection lost or broken while in use.
Error lost_error(std::string_view message, std::string sqlstate);
// connection: a failed connection attempt, from libpq's (verbose) message.
Error connect_error(std::string_view libpq_message);

}  // namespace qv::pg::detail
