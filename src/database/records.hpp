#pragma once
// The values agents send, as plain records (decoded from JSON by the request layer).

#include "core/datetime.hpp"
#include "core/ip_network.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::db {

// The agent's software version.
struct ClientVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;

  friend bool operator==(const ClientVersion&, const ClientVersion&) = default;
};

// A ban reported by an agent (body of POST /ban-ip).
struct AddRequest {
  IpNetwork destination_ip;
  std::string jail;
  std::optional<Timestamp> expire_time;
  std::optional<std::string> description;
  std::optional<ClientVersion> version;
};

// An unban reported by an agent (body of POST /unban-ip).
struct RemoveRequest {
  IpNetwork destination_ip;
  std::optional<ClientVersion> version;
};

// Body of POST /changes. A request that waits may also carry `confirm`: the ids of the
// actions the agent applied since its last listing, recorded in that listing's
// transaction (as POST /confirm-action would record them) before it lists. Other requests
// never read it.
struct ListChangesRequest {
  std::optional<ClientVersion> version;
  std::optional<std::vector<std::int64_t>> confirm;
};

// Body of POST /confirm-action.
struct ConfirmRequest {
  std::vector<std::int64_t> ids;
  std::optional<ClientVersion> version;
};

}  // namespace qv::db
