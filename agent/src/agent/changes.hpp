#pragma once
// The change feed as the agent reads it, and the confirmation it sends back.

#include "agent/version.hpp"
#include "core/datetime.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent {

enum class ActionKind { ban, unban };

// One element of the feed, still as the service sent it.
struct FeedAction {
  std::int64_t id = 0;
  std::string action;
  std::string ip;
  std::string jail;
  // The ban's end, when the service names one ("expire_time", RFC 3339); backends that
  // can hold a lifetime per address (nftables) use it.
  std::optional<std::string> expire_time;
};

// An element that cannot even be identified (no integer id): it can be neither applied
// nor confirmed, only logged.
struct FeedProblem {
  std::size_t index = 0;
  std::string what;
};

struct Feed {
  std::vector<FeedAction> actions;
  std::vector<FeedProblem> problems;
};

// The body of a 200 answer: a JSON array of objects with "id" (integer), "action",
// "ip" and "jail" (text), and optionally "expire_time" (text or null). Members beyond
// these are ignored. An element whose text fields
// are missing or of another type keeps its id with those fields empty, so that checking
// refuses it by id. Anything but an array is an error.
result<Feed> parse_feed(std::string_view body);

// An action checked and ready to apply.
struct CheckedAction {
  std::int64_t id = 0;
  ActionKind kind = ActionKind::ban;
  std::string jail;  // valid_jail
  std::string ip;    // canonical_ip form
  std::optional<Timestamp> expire_time;  // none: no end
};

// Checks the outside values before they go near a command: the action must be "ban" or
// "unban", the jail a valid_jail, the ip an address or network (made canonical), an
// expire_time an RFC 3339 date-time.
result<CheckedAction> check_action(const FeedAction& action);

// {"version":{...}} for POST /changes; with `confirm`, {"version":{...},"confirm":[...]}:
// a waiting listing that carries the confirmation of those ids.
std::string changes_body(const AgentVersion& version, std::span<const std::int64_t> confirm = {});

// {"ids":[...],"version":{...}} for POST /confirm-action.
std::string confirm_body(std::span<const std::int64_t> ids, const AgentVersion& version);

// A confirmation body holds ids up to this many bytes of text: half the service's
// default 1 MiB body limit (about 65,000 ids of seven digits). Each request costs the
// service one transaction, so fewer, larger bodies confirm a full sync faster.
inline constexpr std::size_t kConfirmBodyBytes = 512 * 1024;

// How many of the leading ids fit in one confirmation body.
std::size_t ids_per_body(std::span<const std::int64_t> ids, std::size_t max_bytes = kConfirmBodyBytes);

}  // namespace qv::agent
