/*
 * Runs SQL against PostgreSQL through libpq and turns the rows into C++ values, for tests that
 * call the schema's functions. Parameters are built by the p_ helpers as a type OID plus optional
 * text, laid out by bind, and sent either by exec, which blocks, or by send, which is followed by
 * ready and finish. The wrappers for agents, bans and confirmations go through exec, and failures
 * surface as std::runtime_error. A separate function clones databases from one template shared
 * across the process.
 */
#include "sql_client.hpp"

#include <poll.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "pg_cluster.hpp"

namespace qv::test {

namespace {
// PostgreSQL's fixed OIDs for built-in types. They declare parameter types on the way in and check
// column types on the way out.
constexpr Oid kText = 25, kInet = 869, kInt4 = 23, kInt8 = 20, kInt8Array = 1016, kTimestamptz = 1184;

struct Bound {
  std::vector<Oid> types;
  std::vector<const char*> values;
};

// The value pointers refer to strings inside params, so params must stay alive and unchanged until
// libpq has taken the data. A null pointer is how libpq receives SQL NULL, which keeps it distinct
// from an empty string.
Bound bind(const std::vector<Param>& params) {
  Bound b;
  for (const auto& p : params) {
    b.types.push_back(p.type);
    b.values.push_back(p.value ? p.value->c_str() : nullptr);
  }
  return b;
}
}  // namespace

const char* const kRegisterSql = "select create_or_update_agent($1, $2, $3, $4, $5, $6) as id";
const char* const kCreateBanSql =
    "\nselect * from create_ban(\n    $1,\n    $2,\n    $3,\n    $4,\n    $5,\n    $6,\n    $7\n)\n    ";
const char* const kCreateUnbanSql =
    "\nselect unban_id from create_unban(\n    $1,\n    $2,\n    $3,\n    $4\n)\n    ";
const char* const kListSql = "select * from list_changes_for_agent($1)";
const char* const kConfirmSql = "CALL confirm_actions($1, $2, $3)";
const char* const kSweepSql = "select unban_id from create_unban_expired()";

Param p_text(std::optional<std::string> v) { return {kText, std::move(v)}; }
Param p_inet(const std::string& v) { return {kInet, v}; }
Param p_int4(std::optional<int> v) {
  return {kInt4, v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt};
}
Param p_int8(std::int64_t v) { return {kInt8, std::to_string(v)}; }
// Builds a PostgreSQL array literal: 4 and 7 give {4,7}, and an empty vector gives {}, an empty
// array rather than NULL.
Param p_int8_array(const std::vector<std::int64_t>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return {kInt8Array, s + "}"};
}
Param p_timestamptz(std::optional<std::string> v) { return {kTimestamptz, std::move(v)}; }

Conn::Conn(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // Copy the message before PQfinish frees the memory it points to. The close is done by hand
    // because a constructor that throws never gets its destructor run.
    std::string msg = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("connect: " + msg);
  }
}

Conn::~Conn() { PQfinish(conn_); }

Result Conn::exec(const std::string& sql, const std::vector<Param>& params) {
  auto b = bind(params);
  // Null lengths and formats mean every parameter is text, and the final 0 asks for text results,
  // which the parsing below relies on.
  Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), b.types.data(), b.values.data(),
                        nullptr, nullptr, 0),
           PQclear);
  auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error("SQL failed: " + sql + "\n" + PQerrorMessage(conn_));
  }
  return r;
}

// Returns the error text, or an empty string when the statement succeeded.
std::string Conn::exec_error(const std::string& sql, const std::vector<Param>& params) {
  try {
    exec(sql, params);
    return {};
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Demands exactly one row and one column. SQL NULL comes back as the text <null>, so callers can
// tell it from an empty string.
std::string Conn::value(const std::string& sql, const std::vector<Param>& params) {
  auto r = exec(sql, params);
  if (PQntuples(r.get()) != 1 || PQnfields(r.get()) != 1) throw std::runtime_error("not one value: " + sql);
  return PQgetisnull(r.get(), 0, 0) ? std::string("<null>") : std::string(PQgetvalue(r.get(), 0, 0));
}

// Queues the statement without waiting for its result. Drain it with finish before running
// anything else on this connection.
void Conn::send(const std::string& sql, const std::vector<Param>& params) {
  auto b = bind(params);
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), b.types.data(), b.values.data(),
                         nullptr, nullptr, 0)) {
    throw std::runtime_error(std::string("send: ") + PQerrorMessage(conn_));
  }
}

bool Conn::ready(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // PQisBusy only looks at input already read, so data must be consumed first on each pass. This
    // also means a wait of zero still checks once.
    if (!PQconsumeInput(conn_)) throw std::runtime_error(std::string("consume: ") + PQerrorMessage(conn_));
    if (!PQisBusy(conn_)) return true;
    // The remaining time is recomputed each round, so early wakeups or partial input cannot
    // stretch the total wait. Less than a millisecond left truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

Result Conn::finish() {
  Result last(nullptr, PQclear);
  std::string error;
  // Read until PQgetResult returns null even after an error, or the connection stays busy and
  // refuses the next command. Each reset frees the previous result, and the throw waits until the
  // loop is over.
  while (PGresult* r = PQgetResult(conn_)) {
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = PQresultErrorMessage(r);
    last.reset(r);
  }
  if (!error.empty()) throw std::runtime_error("SQL failed: " + error);
  return last;
}

std::vector<std::int64_t> int8_column(const PGresult* r, int col) {
  // The type is checked even when there are no rows, so a changed return type is caught on an
  // empty result too.
  if (PQnfields(r) <= col || PQftype(r, col) != kInt8) throw std::runtime_error("column is not bigint");
  std::vector<std::int64_t> out;
  for (int i = 0; i < PQntuples(r); ++i) {
    if (PQgetisnull(r, i, col)) throw std::runtime_error("null bigint");
    out.push_back(std::stoll(PQgetvalue(r, i, col)));
  }
  return out;
}

std::int64_t Conn::register_agent(const std::string& subject, const std::string& at, std::optional<int> major,
                                  std::optional<int> minor, std::optional<int> patch, const std::string& address) {
  // The list follows the SQL placeholders, not the C++ signature: address is $2 and comes before
  // the timestamp.
  auto r = exec(kRegisterSql, {p_text(subject), p_text(address), p_timestamptz(at), p_int4(major), p_int4(minor),
                               p_int4(patch)});
  auto ids = int8_column(r.get(), 0);
  if (ids.size() != 1) throw std::runtime_error("create_or_update_agent: not one row");
  return ids[0];
}

std::optional<std::int64_t> Conn::create_ban(const std::string& ip, const std::string& jail, std::int64_t agent,
                                             const std::string& at, std::optional<std::string> expires,
                                             std::optional<std::string> description, const std::string& address) {
  auto r = exec(kCreateBanSql, {p_inet(ip), p_text(jail), p_timestamptz(at), p_timestamptz(std::move(expires)),
                                p_int8(agent), p_text(address), p_text(std::move(description))});
  auto ids = int8_column(r.get(), 0);
  if (ids.size() > 1) throw std::runtime_error("create_ban: more than one row");
  // No row is a valid outcome and maps to nullopt; more than one row is an error.
  if (ids.empty()) return std::nullopt;
  return ids[0];
}

std::vector<std::int64_t> Conn::create_unban(const std::string& ip, std::int64_t agent, const std::string& at,
                                             const std::string& address) {
  auto r = exec(kCreateUnbanSql, {p_inet(ip), p_timestamptz(at), p_int8(agent), p_text(address)});
  return int8_column(r.get(), 0);
}

std::vector<Action> Conn::list(std::int64_t agent) {
  auto r = exec(kListSql, {p_int8(agent)});
  const PGresult* res = r.get();
  int id = PQfnumber(res, "id"), action = PQfnumber(res, "action"), ip = PQfnumber(res, "ip"),
      jail = PQfnumber(res, "jail");
  if (id < 0 || action < 0 || ip < 0 || jail < 0) throw std::runtime_error("list: missing column");
  if (PQftype(res, action) != kText || PQftype(res, ip) != kInet || PQftype(res, jail) != kText) {
    throw std::runtime_error("list: unexpected column type");
  }
  // Since int8_column throws on NULL, it yields one id per row, and ids[i] below lines up with row
  // i.
  auto ids = int8_column(res, id);
  std::vector<Action> out;
  for (int i = 0; i < PQntuples(res); ++i) {
    for (int c : {action, ip, jail}) {
      if (PQgetisnull(res, i, c)) throw std::runtime_error("list: null column");
    }
    out.push_back({ids[i], PQgetvalue(res, i, action), PQgetvalue(res, i, ip), PQgetvalue(res, i, jail)});
  }
  return out;
}

void Conn::confirm(std::int64_t agent, const std::vector<std::int64_t>& ids, const std::string& at) {
  exec(kConfirmSql, {p_int8(agent), p_int8_array(ids), p_timestamptz(at)});
}

// Reports whether confirm caused a call to agent_settle, by comparing the function's call count
// before and after. With in_transaction set, the caller owns the transaction and must end it, also
// after an exception; otherwise it is opened and closed here. A non-null below_last receives
// whether the agent's cursor is behind the last value of action_id_seq.
bool Conn::confirm_settled(std::int64_t agent, const std::vector<std::int64_t>& ids, const std::string& at,
                           bool in_transaction, bool* below_last) {
  if (!in_transaction) exec("begin");
  try {
    // SET LOCAL lasts only until the transaction ends, and the pl level is what makes the server
    // count calls to procedural-language functions.
    exec("set local track_functions = 'pl'");
    const std::string calls =
        "select coalesce(pg_stat_get_xact_function_calls('agent_settle(bigint, bigint[], boolean)'::regprocedure), 0)";
    // The counter covers the whole transaction, so earlier calls by the caller must be subtracted:
    // 2 before and 3 after means settled, 2 and 2 means not. The coalesce covers a function not
    // yet counted, whose statistic is NULL.
    const auto before = std::stoll(value(calls));
    confirm(agent, ids, at);
    const bool settled = std::stoll(value(calls)) > before;
    if (below_last) {
      *below_last = value("select cursor_id < coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0) "
                          "from agent where id = " + std::to_string(agent)) == "t";
    }
    if (!in_transaction) exec("commit");
    return settled;
  } catch (...) {
    // Using exec_error keeps a failing rollback from replacing the original exception.
    if (!in_transaction) exec_error("rollback");
    throw;
  }
}

std::vector<std::int64_t> Conn::sweep() {
  auto r = exec(kSweepSql);
  return int8_column(r.get(), 0);
}

std::string schema_database() {
  static std::mutex m;
  static std::string templ;
  static std::atomic<int> n{0};
  auto& cluster = PgCluster::shared();
  // Held through the copy, so the template is built once and clones are made one at a time within
  // the process. If building it throws, templ stays empty and the next call tries again.
  std::lock_guard lock(m);
  if (templ.empty()) templ = cluster.fresh_database(true);
  std::string name = templ + "_s" + std::to_string(n++);
  // Connects to the postgres database because PostgreSQL refuses to copy a template that has other
  // sessions connected.
  Conn admin(cluster.conninfo("postgres"));
  admin.exec("create database \"" + name + "\" template \"" + templ + "\"");
  return name;
}

}  // namespace qv::test
