#pragma once
// Blocking libpq calls of the schema's routines, with the statement texts and
// declared parameter types the service uses.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// One parameter: its declared type and its text form (nullopt: SQL NULL).
struct Param {
  Oid type;
  std::optional<std::string> value;
};
Param p_text(std::optional<std::string> v);
Param p_inet(const std::string& v);
Param p_int4(std::optional<int> v);
Param p_int8(std::int64_t v);
Param p_int8_array(const std::vector<std::int64_t>& v);
Param p_timestamptz(std::optional<std::string> v);

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One action as the change feed returns it.
struct Action {
  std::int64_t id = 0;
  std::string action, ip, jail;
};

class Conn {
 public:
  explicit Conn(const std::string& conninfo);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  PGconn* raw() const { return conn_; }

  // Runs a statement and throws std::runtime_error with the server's message on failure.
  Result exec(const std::string& sql, const std::vector<Param>& params = {});
  // Same, but returns the error message (empty on success).
  std::string exec_error(const std::string& sql, const std::vector<Param>& params = {});
  // Single value of a one-row, one-column query, as text.
  std::string value(const std::string& sql, const std::vector<Param>& params = {});

  // Sends a statement without waiting; finish() collects it.
  void send(const std::string& sql, const std::vector<Param>& params = {});
  // True once the sent statement has completed (waits up to `wait`).
  bool ready(std::chrono::milliseconds wait);
  Result finish();

  // The routines, as the service calls them. `at` is a timestamptz text.
  std::int64_t register_agent(const std::string& subject, const std::string& at,
                              std::optional<int> major = std::nullopt,
                              std::optional<int> minor = std::nullopt,
                              std::optional<int> patch = std::nullopt,
                              const std::string& address = "198.51.100.1");
  // Returns the first column of the first row, or nullopt when there is no row.
  std::optional<std::int64_t> create_ban(const std::string& ip, const std::string& jail, std::int64_t agent,
                                         const std::string& at, std::optional<std::string> expires = std::nullopt,
                                         std::optional<std::string> description = std::nullopt,
                                         const std::string& address = "198.51.100.1");
  std::vector<std::int64_t> create_unban(const std::string& ip, std::int64_t agent, const std::string& at,
                                         const std::string& address = "198.51.100.1");
  std::vector<Action> list(std::int64_t agent);
  void confirm(std::int64_t agent, const std::vector<std::int64_t>& ids, const std::string& at);
  // Confirms as confirm() does and says whether the full settling (agent_settle) ran;
  // false: the short way for the actions just above the cursor. Runs in a transaction of
  // its own unless the caller has one open. `below_last` (if given) is set to whether
  // the agent's cursor stayed below the last action id handed out.
  bool confirm_settled(std::int64_t agent, const std::vector<std::int64_t>& ids, const std::string& at,
                       bool in_transaction = false, bool* below_last = nullptr);
  std::vector<std::int64_t> sweep();

 private:
  PGconn* conn_;
};

// Statement texts of the service.
extern const char* const kRegisterSql;
extern const char* const kCreateBanSql;
extern const char* const kCreateUnbanSql;
extern const char* const kListSql;
extern const char* const kConfirmSql;
extern const char* const kSweepSql;

// Reads the int8 column `col` of every row, checking its type and that it is not null.
std::vector<std::int64_t> int8_column(const PGresult* r, int col);

// A new database with the schema applied, cloned from a template made once per test binary.
std::string schema_database();

}  // namespace qv::test
