#pragma once
// Connection strings shown in log records never carry their password.

#include <string>
#include <string_view>

namespace qv {

// Removes the password from a PostgreSQL connection URL (user-information part and a
// `password` query parameter) or from a key=value connection string.
std::string redact_connection_string(std::string_view conninfo);

}  // namespace qv
