#pragma once
// What operators do to the fleet and read of it: agents, bans, central bans and unbans,
// the allowlist, imports, retention, the ban policies. One operation per stored routine
// (schema/004_operations.sql and the allowlist and retention routines before it); each
// runs in a transaction of its own on the connection it is given, unless it says so.

#include "core/ip_network.hpp"
#include "pg/error.hpp"
#include "pg/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pg {
class Connection;
}

namespace qv::db {

using boost::asio::awaitable;
using Time = pg::Timestamp;

// The schema version this build needs (schema/NNN files up to it applied).
inline constexpr std::int32_t required_schema_version = 21;

// Highest schema file applied; 0 for a database without the schema.
awaitable<pg::result<std::int32_t>> schema_version(pg::Connection& conn);

// The database's clock.
awaitable<pg::result<Time>> database_now(pg::Connection& conn);

// ---- agents

struct AgentSummary {
  std::int64_t id = 0;
  std::string subject_dn;
  std::string address;  // last address seen
  Time first_seen;
  Time last_seen;
  std::optional<std::string> version;  // "major.minor.patch"
  std::int64_t pending = 0;            // actions it has still to apply
  std::optional<Time> pending_since;   // since when the oldest of them waits
};
awaitable<pg::result<std::vector<AgentSummary>>> list_agents(pg::Connection& conn);

struct RemovedAgent {
  std::int64_t id = 0;
  std::string subject_dn;
  Time last_seen;
};
// Forgets the agents with these subjects, all or none: a subject that names no agent
// fails the whole call (ErrorKind::decode with "no agent with subject ...").
awaitable<pg::result<std::vector<RemovedAgent>>> remove_agents(pg::Connection& conn,
                                                               const std::vector<std::string>& subjects,
                                                               std::string_view removed_by);
// Forgets the agents not seen for `stale_seconds`.
awaitable<pg::result<std::vector<RemovedAgent>>> remove_stale_agents(pg::Connection& conn, std::int64_t stale_seconds,
                                                                     std::string_view removed_by);

// ---- bans

struct BanRecord {
  std::int64_t id = 0;
  IpNetwork network;
  std::string jail;
  Time opened_at;
  std::string opened_by;  // agent subject, "operator ...", or "import #N by ..."
  std::optional<Time> expires_at;
  std::string state;  // active, expired (not yet swept), lifted
  std::optional<Time> lifted_at;
  std::optional<std::string> lifted_by;    // agent subject, "operator ...", sweep, allowlist
  std::optional<std::string> lift_reason;  // unban, operator, sweep, allowlist
};

struct BanFilter {
  bool all = false;  // lifted and expired bans too
  std::optional<std::string> jail;
  std::optional<IpNetwork> within;
};
// One page of bans in id order, after ban id `after`.
awaitable<pg::result<std::vector<BanRecord>>> list_bans(pg::Connection& conn, const BanFilter& filter,
                                                        std::int64_t after, std::int32_t limit);

struct ReportRecord {
  std::int64_t id = 0;
  std::string kind;     // ban, unban
  std::string outcome;  // opened, joined, refused, expired, lifted, unmatched
  std::string reporter;
  std::string address;
  Time reported_at;
  IpNetwork network;
  std::optional<std::string> jail;
  std::optional<Time> expires_at;
  std::optional<std::string> description;
  std::optional<std::int64_t> ban_id;
};

struct AllowEntry {
  IpNetwork network;
  std::string comment;
  Time added_at;
  std::string added_by;
};

// Everything known about a network or address: the bans overlapping it, every report
// about them, and the allowlist entries overlapping it. One snapshot.
struct AddressHistory {
  std::vector<BanRecord> bans;
  std::vector<ReportRecord> reports;
  std::vector<AllowEntry> allowlisted;
};
awaitable<pg::result<AddressHistory>> address_history(pg::Connection& conn, const IpNetwork& network);

// One page of the distinct networks of the active bans, in inet order after `after`.
awaitable<pg::result<std::vector<IpNetwork>>> active_networks(pg::Connection& conn,
                                                              const std::optional<IpNetwork>& after,
                                                              std::int32_t limit);

// ---- central decisions

// An expiry: a number of seconds from the database's now, an instant, or none (permanent).
struct Expiry {
  std::optional<std::int64_t> seconds;
  std::optional<Time> until;
};

struct OperatorBan {
  std::optional<std::int64_t> ban_id;
  std::string outcome;  // opened, joined, refused, expired
  IpNetwork network;    // the network banned (after the IPv6 prefix policy)
  std::optional<Time> expires_at;
  std::optional<IpNetwork> allowlisted;  // the entry that refused it
};
awaitable<pg::result<OperatorBan>> operator_ban(pg::Connection& conn, const IpNetwork& network, std::string_view jail,
                                                const Expiry& expiry, std::string_view operator_name,
                                                const std::optional<std::string>& reason);

struct LiftedBan {
  std::int64_t ban_id = 0;
  IpNetwork network;
  std::string jail;
  std::int64_t unban_id = 0;
};
awaitable<pg::result<std::vector<LiftedBan>>> operator_unban(pg::Connection& conn, const IpNetwork& network,
                                                             std::string_view operator_name,
                                                             const std::optional<std::string>& reason);

// ---- allowlist

// Adds (or re-comments) an entry; returns the number of active bans it lifted.
awaitable<pg::result<std::int32_t>> allowlist_add(pg::Connection& conn, const IpNetwork& network,
                                                  std::string_view comment);
// True when there was an entry for exactly this network.
awaitable<pg::result<bool>> allowlist_remove(pg::Connection& conn, const IpNetwork& network);
awaitable<pg::result<std::vector<AllowEntry>>> allowlist_list(pg::Connection& conn);

// ---- imports

struct ImportCounts {
  std::int64_t added = 0;
  std::int64_t already = 0;
  std::int64_t allowlisted = 0;
};
// Records the start of an import and returns its id (committed at once).
awaitable<pg::result<std::int64_t>> import_begin(pg::Connection& conn, std::string_view operator_name,
                                                 std::string_view source, std::string_view jail, const Expiry& expiry,
                                                 const std::optional<std::string>& reason);
// One batch in one transaction: `networks` one per line, as inet reads them.
awaitable<pg::result<ImportCounts>> import_batch(pg::Connection& conn, std::int64_t import_id,
                                                 std::string_view networks);
awaitable<pg::result<void>> import_finish(pg::Connection& conn, std::int64_t import_id, std::int64_t invalid);

// ---- retention

struct PruneResult {
  std::int64_t bans = 0;
  std::int64_t reports = 0;
  pg::Interval longest_batch;  // zero for a dry run
};
// Deletes history older than `older_than_seconds` that no agent needs, in batches of
// `batch` (prune_history). Runs outside a transaction block: each batch commits.
awaitable<pg::result<PruneResult>> prune_history(pg::Connection& conn, std::int64_t older_than_seconds,
                                                 std::int32_t batch);
// What prune_history would remove now (history_prunable).
awaitable<pg::result<PruneResult>> prunable_history(pg::Connection& conn, std::int64_t older_than_seconds);

// ---- status and policies

struct FleetStatus {
  std::int32_t schema_version = 0;
  std::int64_t agents = 0;
  std::int64_t stale_agents = 0;  // not seen within the recent period
  std::int64_t active_bans = 0;
  std::int64_t allowlist_entries = 0;
  std::optional<Time> lag_since;  // oldest action waiting for a recently seen agent
  std::optional<std::string> lag_agent;
  Time now;
};
awaitable<pg::result<FleetStatus>> fleet_status(pg::Connection& conn, std::int64_t recent_seconds);

struct BanPolicy {
  bool repeat_offenders = false;
  pg::Interval repeat_window;
  std::string repeat_factor;  // decimal text, as stored
  std::optional<pg::Interval> repeat_max;  // none: no cap
  bool ipv6_prefixes = false;
  std::int32_t ipv6_prefix = 64;
  Time updated_at;
  std::string updated_by;
};
awaitable<pg::result<BanPolicy>> ban_policy(pg::Connection& conn);

struct PolicySetting {
  std::string key;    // set_ban_policy's key
  std::string value;  // its text value
};
// Sets the settings in one transaction and returns the policy then in force.
awaitable<pg::result<BanPolicy>> set_ban_policy(pg::Connection& conn, const std::vector<PolicySetting>& settings);

}  // namespace qv::db
