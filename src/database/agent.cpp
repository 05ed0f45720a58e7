/*
 * Prepares the registration values that a request's statement binds, and reads the outcome back
 * from its rows or from the server's refusal, so that a wrong registration count ends as a decode
 * error either way.
 */
#include "database/agent.hpp"

#include "pg/rows.hpp"

#include <chrono>
#include <string>

namespace qv::db {

Timestamp current_time() {
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return Timestamp{now.time_since_epoch().count()};
}

AgentRegistration agent_registration(std::string_view subject_dn, std::string_view address, Timestamp seen,
                                     const std::optional<ClientVersion>& version) {
  // The two texts are views, so the caller's strings must outlive the result.
  AgentRegistration out{subject_dn, address, seen, {}, {}, {}};
  if (version) {
    out.major = version->major;
    out.minor = version->minor;
    out.patch = version->patch;
  }
  return out;
}

pg::Error refused_row_as_decode(pg::Error e) {
  if (e.kind() != pg::ErrorKind::server || e.sqlstate() != refused_row_sqlstate) return e;
  return pg::Error(pg::ErrorKind::decode, e.message());
}

pg::result<Registered> registered(const pg::Rows& rows) {
  auto first = rows.first();
  if (!first) return first.error();
  // Exactly one registration: several would leave it open which agent the request acts for.
  auto count = first->get<std::int64_t>("registrations");
  if (!count) return count.error();
  if (*count != 1) {
    return pg::Error(pg::ErrorKind::decode,
                     "create_or_update_agent returned " + std::to_string(*count) + " rows, expected one");
  }
  auto agent = first->get<std::int64_t>("agent_id");
  if (!agent) return agent.error();
  // NULL here marks the lone row of a routine that returned nothing, so has_value() separates that
  // case from real routine rows; the value itself is not looked at.
  auto returned = first->get<std::optional<bool>>("returned");
  if (!returned) return returned.error();
  return Registered{*agent, returned->has_value()};
}

}  // namespace qv::db
