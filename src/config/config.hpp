#pragma once
// Layered configuration of the service: built-in defaults, the file's `default`
// table, the selected profile table, the `global` table, then APP_ variables.
// Typed reads turn the merged tables into plain records; a value that cannot be
// read as its type is an ErrorKind::config error naming the key and its source.

#include "core/ip_network.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace qv::config {

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment process_environment();

// The merged configuration sources (the file is read when this is made).
class Figment {
 public:
  // Finds the file (APP_CONFIG or App.toml, searched upward from `cwd`), selects the
  // profile (APP_PROFILE, default "release") and merges the sources in order.
  static result<Figment> collect(const Environment& env, const std::filesystem::path& cwd);

  Figment(Figment&&) noexcept;
  Figment& operator=(Figment&&) noexcept;
  ~Figment();

  const toml::table& merged() const;
  const std::string& profile() const;
  // The file that was read, if any.
  const std::optional<std::filesystem::path>& file() const;
  // Where the value of a dotted key came from ("App.toml:3:8", "environment variable
  // APP_PORT", or "built-in default").
  std::string origin(const std::string& dotted_key) const;

  struct Impl;

 private:
  Figment();
  std::unique_ptr<Impl> impl_;
};

struct ShutdownConfig {
  bool ctrlc = true;
  std::vector<int> signals;  // signal numbers; default SIGTERM alone
  std::uint32_t grace = 2;   // seconds
  std::uint32_t mercy = 3;   // seconds
  bool force = true;
};

struct Limits {
  // Named body size limits in bytes (form, data-form, file, string, bytes, json, msgpack).
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t json() const;  // the "json" limit, 1 MiB when not set
};

enum class FrameworkLogLevel { off, debug, normal, critical };

// The `changes` table: the waiting form of the change listing (Prefer: wait=N).
struct ChangesConfig {
  std::uint32_t max_wait = 60;   // seconds a listing may wait; 0: it never waits
  std::uint32_t gather_ms = 10;  // window that gathers notifications before one listing
  std::uint32_t return_ms = 5;   // window that gathers waiting listings into one statement; 0: off
};

// An address and port to listen on.
struct ListenAddress {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const ListenAddress&) const = default;
};

// "127.0.0.1:9464", "[::1]:9464": an IP address (IPv6 in brackets) and a port 0 to 65535.
result<ListenAddress> parse_listen_address(std::string_view text);

struct ServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8000;
  std::uint32_t workers = 1;        // default: logical CPUs available to the process
  std::uint32_t max_blocking = 512;
  std::optional<std::string> ident;  // nullopt: no Server header
  std::optional<std::string> ip_header;
  Limits limits;
  std::filesystem::path temp_dir;
  std::uint32_t keep_alive = 5;  // seconds; 0 turns keep-alive off
  ShutdownConfig shutdown;
  FrameworkLogLevel log_level = FrameworkLogLevel::critical;
  bool cli_colors = true;
  // Peers whose forwarded identity headers are believed.
  std::vector<IpNetwork> trusted_proxies;
  ChangesConfig changes;
  // `admin_address`: the operators' listener (metrics, liveness, readiness); none when
  // the setting is empty.
  std::optional<ListenAddress> admin{ListenAddress{"127.0.0.1", 9464}};
  // `fleet_metrics_interval`: seconds between two reads of the fleet's figures for the
  // operators' metrics (at most one read per interval, only when scraped); 0: none.
  std::uint32_t fleet_metrics_interval = 15;
};

struct PoolConfig {
  std::string url;
  std::uint32_t min_connections = 0;
  std::uint32_t max_connections = 4;
  std::uint32_t connect_timeout = 5;  // seconds
  std::optional<std::uint32_t> idle_timeout;  // seconds
  std::vector<std::string> extensions;
};

// The URL of the `ban_db` pool as the service reads it from the environment variable
// APP_DATABASES alone (a TOML value, an inline table): nullopt when the variable is absent
// or gives no `ban_db.url`; an error when it is no table or the URL is not text.
std::optional<result<std::string>> environment_database_url(const Environment& env);

// Logical CPUs available to the process.
std::uint32_t available_cpus();

// `workers`, `max_blocking` and `shutdown.force` only (read before the runtime exists).
struct RuntimeConfig {
  std::uint32_t workers;
  std::uint32_t max_blocking;
  bool force;
};
result<RuntimeConfig> read_runtime(const Figment& figment);

// Every server key.
result<ServerConfig> read_server(const Figment& figment);

// The pool keys of `databases.ban_db`, with max_connections = 4 x workers by default.
result<PoolConfig> read_pool(const Figment& figment, std::uint32_t workers);

// A size: a non-negative integer of bytes, or text with a unit (B, kB, KiB, MB, MiB, GB, GiB, ...).
result<std::uint64_t> parse_size(std::string_view text);

// A signal name of the shutdown table (alrm, chld, hup, int, io, pipe, quit, term, usr1, usr2).
std::optional<int> signal_number(std::string_view name);

}  // namespace qv::config
