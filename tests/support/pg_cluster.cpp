/*
 * Drives the dev-db script through the shell to start, stop and fill a throwaway PostgreSQL
 * cluster in a directory under /tmp. The constructor makes the directory and starts the server;
 * start() keeps the address the script prints, and connection strings and psql calls are built
 * from it. Databases with the schema are copied from a template built on first need under a mutex.
 * A failing command throws from run_command, and the destructor swallows that.
 */
#include "pg_cluster.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

std::string source_dir() {
  const char* s = std::getenv("QV_SOURCE_DIR");
  if (s == nullptr || *s == '\0') throw std::runtime_error("QV_SOURCE_DIR is not set");
  return s;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  // release() keeps the deleter from closing the stream a second time; the explicit pclose is what
  // yields the exit status.
  int status = ::pclose(pipe.release());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + out);
  }
  return out;
}

namespace {
std::string dev_db() { return shell_quote(source_dir() + "/scripts/dev-db"); }
}  // namespace

PgCluster::PgCluster(std::vector<std::string> options) : options_(std::move(options)) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qv-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  start();
}

PgCluster::~PgCluster() {
  try {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  } catch (...) {
    // A destructor must not throw; the directory stays behind in /tmp.
  }
}

PgCluster& PgCluster::shared() {
  // Built on the first call, even when threads race for it; if the constructor throws, the next
  // call tries again.
  static PgCluster cluster;
  return cluster;
}

void PgCluster::read_env(const std::string& output) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Lines without an equals sign are skipped, and the split is at the first one, so a value may
    // contain more.
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "PGHOST") host_ = value;
    else if (key == "PGPORT") port_ = value;
    else if (key == "PGUSER") user_ = value;
    else if (key == "DEV_DB_PASSWORD") password_ = value;
  }
  if (host_.empty() || port_.empty()) throw std::runtime_error("dev-db printed no address:\n" + output);
}

void PgCluster::start() {
  // The cluster stops when this process ends, even when it is killed before the
  // destructor runs (a test stopped at its timeout).
  std::string cmd = "QV_CLUSTER_OWNER=" + std::to_string(::getpid()) + " " + dev_db() + " start " +
                    shell_quote(dir_);
  // Each setting travels as one shell word, space included: fsync=off becomes '-c fsync=off'.
  for (const auto& o : options_) cmd += " " + shell_quote("-c " + o);
  read_env(run_command(cmd));
  running_ = true;
}

void PgCluster::stop() {
  // Makes a repeated stop harmless, such as the destructor's after a test has stopped the cluster
  // itself.
  if (!running_) return;
  run_command(dev_db() + " stop " + shell_quote(dir_));
  running_ = false;
}

std::string PgCluster::conninfo(const std::string& db) const {
  return "host=" + host_ + " port=" + port_ + " user=" + user_ + " dbname=" + db;
}

std::string PgCluster::url(const std::string& db) const {
  // The host is a socket directory whose slashes would end the authority part of a URL, so it goes
  // into the query.
  return "postgresql://" + user_ + "@/" + db + "?host=" + host_ + "&port=" + port_;
}

std::string PgCluster::tcp_url(const std::string& db, bool with_password) const {
  std::string userinfo = user_;
  if (with_password) userinfo += ":" + password_;
  return "postgresql://" + userinfo + "@127.0.0.1:" + port_ + "/" + db;
}

void PgCluster::create_database(const std::string& name, bool with_schema) const {
  run_command(dev_db() + " createdb " + shell_quote(dir_) + " " + shell_quote(name) +
              (with_schema ? " --schema" : ""));
}

std::string PgCluster::fresh_database(bool with_schema) const {
  // Shared by all clusters of the process; with process id 4242 the first names are t4242_0 and
  // t4242_1.
  static std::atomic<int> counter{0};
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  if (!with_schema) {
    create_database(name, false);
    return name;
  }
  // Nothing ever connects to the template, so PostgreSQL can always copy it.
  std::lock_guard lock(schema_template_mutex_);
  if (schema_template_.empty()) {
    std::string templ = name + "_schema";
    create_database(templ, true);
    // Stored only once the schema is in, so after a failure the next call builds a template under
    // a new name.
    schema_template_ = templ;
  }
  psql("postgres", "create database \"" + name + "\" template \"" + schema_template_ + "\"");
  return name;
}

std::string PgCluster::psql(const std::string& db, const std::string& sql) const {
  // -X ignores any psqlrc, and 2>&1 puts psql's error text into the exception run_command throws.
  std::string cmd = "PGHOST=" + shell_quote(host_) + " PGPORT=" + port_ + " PGUSER=" + user_ +
                    " psql -X -q -A -t -v ON_ERROR_STOP=1 -d " + shell_quote(db) + " -c " +
                    shell_quote(sql) + " 2>&1";
  return run_command(cmd);
}

}  // namespace qv::test
