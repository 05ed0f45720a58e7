#pragma once
// A throwaway PostgreSQL cluster for tests (scripts/dev-db underneath).
// PgCluster::shared() starts one cluster per test binary and stops it at exit.

#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

class PgCluster {
 public:
  // Starts a cluster in a new temporary directory; `options` are extra
  // "-c name=value" settings for the server.
  explicit PgCluster(std::vector<std::string> options = {});
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  static PgCluster& shared();

  // Socket directory, TCP port, superuser and its password (TCP needs it).
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }

  // Key/value conninfo over the unix socket (trusted, no password).
  std::string conninfo(const std::string& db) const;
  // URL over the unix socket.
  std::string url(const std::string& db) const;
  // URL over TCP to 127.0.0.1; with or without the password in it.
  std::string tcp_url(const std::string& db, bool with_password) const;

  // Creates database `name`, with schema/*.sql applied when asked.
  void create_database(const std::string& name, bool with_schema) const;
  // Creates a database with a new unique name and returns the name. With the schema, it
  // is a copy of a database that had schema/*.sql applied on the first such call (the
  // files run once per cluster, a copy takes a fraction of their time).
  std::string fresh_database(bool with_schema) const;

  // Runs SQL through psql on database `db`; returns its unaligned, tuples-only output.
  std::string psql(const std::string& db, const std::string& sql) const;

  void stop();
  void start();

 private:
  void read_env(const std::string& output);
  std::vector<std::string> options_;
  std::string dir_, host_, port_, user_, password_;
  bool running_ = false;
  mutable std::mutex schema_template_mutex_;
  mutable std::string schema_template_;
};

// Runs a shell command, returns its standard output; throws on a non-zero status.
std::string run_command(const std::string& command);

// Quotes a string for the shell.
std::string shell_quote(const std::string& s);

// The source tree (QV_SOURCE_DIR).
std::string source_dir();

}  // namespace qv::test
