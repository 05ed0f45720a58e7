#pragma once
// Connection strings shown in log records never carry their password.

#include <string>
#include <string_view>

namespace qv {

// Removes the password from a PostgreSQL connection URL (user-information part and a
// `password` query parameter) or from a key=value connection string.
std::string redact_connection_string(std::string_view conninfo);

// True for a URL whose authority holds more than one '@': a password's '@' must be
// written %40. The database client would end the user information at the first '@' and
// take the rest of the password for the host name, which its error texts then show.
bool has_unencoded_at_in_password(std::string_view url);

// The error text for such a URL.
inline constexpr std::string_view unencoded_at_error =
    "invalid connection URL: an '@' in the password must be written as %40";

}  // namespace qv
