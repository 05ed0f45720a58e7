#pragma once
// The agent's configuration file (TOML): where the service is, the host's certificate,
// the state directory, the timings and the apply commands.

#include "agent/command.hpp"
#include "agent/version.hpp"
#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent {

inline constexpr std::string_view kDefaultConfigPath = "/etc/quorvane/agent.toml";

// How the fleet's actions reach the host.
enum class BackendKind {
  command,   // ban_command / unban_command (fail2ban's jails by default)
  nftables,  // named nftables sets, changed in one transaction per list
};

struct NftablesConfig {
  std::string nft = "nft";            // the program
  std::string table = "quorvane";     // table inet NAME: the agent's own, nothing else is touched
  std::string rules_file;             // loaded (nft -f) whenever the agent has (re)created its table
  std::chrono::milliseconds verify_interval{std::chrono::minutes(5)};  // full comparison of the sets
};

struct AgentConfig {
  // Base URL of the service, e.g. "https://bans.example.net" (no trailing path needed).
  std::string server_url;
  // The host's client certificate and key (PEM), and the CA that signed the service's
  // certificate (empty: the system's trust store).
  std::string client_cert;
  std::string client_key;
  std::string ca_file;

  // Queue, applied marks and locks live here.
  std::filesystem::path state_dir = "/var/lib/quorvane-agent";

  std::chrono::milliseconds interval{std::chrono::seconds(30)};       // between sync cycles
  std::chrono::milliseconds max_backoff{std::chrono::seconds(600)};   // longest wait after failures
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(3)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};  // one sync request
  std::chrono::milliseconds report_timeout{std::chrono::seconds(3)};    // one whole report run
  std::chrono::milliseconds apply_timeout{std::chrono::seconds(30)};    // one apply command

  BackendKind backend = BackendKind::command;

  CommandTemplate ban_command;
  CommandTemplate unban_command;
  // At most this many addresses per apply command (commands with {ips}).
  std::size_t apply_batch = 500;

  NftablesConfig nftables;

  AgentVersion version;

  // Test mode: plain HTTP to a loopback service, sending the proxy's verdict headers
  // itself with this subject DN. Refused with an https URL or a non-loopback host.
  std::optional<std::string> insecure_plain_http_subject;
};

// Reads the file; every error names the file and the key.
result<AgentConfig> load_config(const std::filesystem::path& path);

// Reads configuration text; `source` names it in errors.
result<AgentConfig> parse_config(std::string_view text, std::string_view source);

}  // namespace qv::agent
