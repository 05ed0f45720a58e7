#pragma once
// The change feed as the agent reads it, and the confirmation it sends back.

#include "agent/version.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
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
// "ip" and "jail" (text). Members beyond these are ignored. An element whose text fields
// are missing or of another type keeps its id with those fields empty, so that checking
// refuses it by id. Anything but an array is an error.
result<Feed> parse_feed(std::string_view body);

// An action checked and ready to apply.
struct CheckedAction {
  std::int64_t id = 0;
  ActionKind kind = ActionKind::ban;
  std::string jail;  // valid_jail
  std::string ip;    // canonical_ip form
};

// Checks the outside values before they go near a command: the action must be "ban" or
// "unban", the jail a valid_jail, the ip an address or network (made canonical).
result<CheckedAction> check_action(const FeedAction& action);

// {"version":{...}} for POST /changes.
std::string changes_body(const AgentVersion& version);

// {"ids":[...],"version":{...}} for POST /confirm-action.
std::string confirm_body(const std::vector<std::int64_t>& ids, const AgentVersion& version);

}  // namespace qv::agent
