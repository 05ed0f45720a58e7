// Opening a connection: host names resolved off the worker threads, then libpq's
// nonblocking connect driven by socket readiness, all bounded by one deadline.

#include "pg/connection.hpp"

#include "pg/connection_impl.hpp"
#include "pg/error.hpp"
#include "pg/internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace qv::pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Replaces libpq's default receiver, which prints the server's notices to stderr.
void ignore_notice(void*, const PGresult*) {}

// Keeps empty parts, because hosts and ports are matched by position: "a,,b" gives "a", "" and
// "b". An empty string gives one empty part, so parse_target does not split one.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The reverse of split: empty parts keep their place between the commas.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// PQconninfoParse fills in only what the URL states, so the environment is asked here. An empty
// value in the URL counts as not given.
std::string option_or_env(const PQconninfoOption* opts, const char* keyword, const char* env) {
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0 && o->val != nullptr && *o->val != '\0') return o->val;
  }
  const char* e = std::getenv(env);
  return e != nullptr ? e : "";
}

bool needs_lookup(const std::string& host) {
  if (host.empty() || host[0] == '/' || host[0] == '@') return false;  // default or unix socket
  error_code ec;
  std::string bare = host.substr(0, host.find('%'));
  asio::ip::make_address(bare, ec);
  return bool(ec);
}

// `ports` is empty, holds one port for all hosts, or holds one for each host; other counts are
// left for libpq to refuse.
struct Parsed {
  std::vector<std::string> hosts;
  std::vector<std::string> ports;
  bool has_hostaddr = false;
};

result<Parsed> parse_target(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  // The message is libpq's memory and is freed once copied. It may quote the URL, so passwords are
  // scrubbed from it.
  if (opts == nullptr) {
    std::string msg = err != nullptr ? err : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return Error(ErrorKind::connection,
                 "invalid database URL: " + detail::scrub(detail::one_line(msg), detail::url_passwords(url)),
                 std::string(sqlstate_connection_failure));
  }
  Parsed p;
  p.has_hostaddr = !option_or_env(opts, "hostaddr", "PGHOSTADDR").empty();
  std::string host = option_or_env(opts, "host", "PGHOST");
  std::string port = option_or_env(opts, "port", "PGPORT");
  // host and port are copies by now, so the list can go.
  PQconninfoFree(opts);
  if (!host.empty()) p.hosts = split(host);
  if (!port.empty()) p.ports = split(port);
  return p;
}

// libpq looks host names up with a blocking getaddrinfo. When the target names hosts,
// look them up here (Asio's resolver works off the worker threads) and hand libpq the
// addresses: host stays the name (for password files and certificate checks), hostaddr
// is each address in turn, as libpq itself would try them.
asio::awaitable<result<KeyValues>> resolve_hosts(const std::string& url, Clock::time_point deadline) {
  auto parsed = parse_target(url);
  if (!parsed) co_return parsed.error();
  const Parsed& p = *parsed;
  KeyValues none;
  bool any = false;
  for (const auto& h : p.hosts) any = any || needs_lookup(h);
  // An empty list leaves the target as the URL and environment state it: the addresses are already
  // given, or no host is a name.
  if (p.has_hostaddr || !any) co_return none;
  if (p.ports.size() > 1 && p.ports.size() != p.hosts.size()) co_return none;  // libpq reports it

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  std::vector<std::string> hosts, addrs, ports;
  std::string last_failure;
  for (std::size_t i = 0; i < p.hosts.size(); ++i) {
    const std::string& h = p.hosts[i];
    std::string port = p.ports.size() > 1 ? p.ports[i] : (p.ports.empty() ? "" : p.ports[0]);
    // An address or socket path keeps its place with an empty hostaddr, for which libpq uses the
    // host itself.
    if (!needs_lookup(h)) {
      hosts.push_back(h);
      addrs.emplace_back();
      ports.push_back(port);
      continue;
    }
    if (Clock::now() >= deadline) co_return Error(ErrorKind::timeout, "timed out connecting to the database");
    timer.expires_at(deadline);
    auto [order, ec, found, ec_timer] =
        co_await asio::experimental::make_parallel_group(resolver.async_resolve(h, "", asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The group reports the order of completion: 0 is the lookup, 1 the timer. A timer that ends
    // first without an error is the deadline; with an error, the wait was cancelled.
    if (order[0] == 1) {
      if (!ec_timer) co_return Error(ErrorKind::timeout, "timed out connecting to the database");
      co_return Error(ErrorKind::connection, "database connection attempt was cancelled",
                      std::string(sqlstate_connection_failure));
    }
    // One unknown name does not stop the others. The failure is reported only if no host is left
    // at the end.
    if (ec) {
      last_failure = fmt::format("could not translate host name \"{}\" to address: {}", h, ec.message());
      continue;
    }
    // Drops repeated addresses of one name, keeping the resolver's order. Two names that share an
    // address both keep it.
    std::vector<std::string> seen;
    for (const auto& entry : found) {
      std::string a = entry.endpoint().address().to_string();
      if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
      seen.push_back(a);
      hosts.push_back(h);
      addrs.push_back(a);
      ports.push_back(port);
    }
  }
  if (hosts.empty()) {
    co_return Error(ErrorKind::connection, last_failure, std::string(sqlstate_connection_failure));
  }
  // The lists must stay equally long. Hosts "a,b" with ports "1,2", where a has two addresses,
  // become host "a,a,b", three addresses and port "1,1,2". A single port needs no entry: libpq
  // applies it to every host.
  KeyValues kv{{"host", join(hosts)}, {"hostaddr", join(addrs)}};
  if (p.ports.size() > 1) kv.emplace_back("port", join(ports));
  co_return kv;
}

}  // namespace

asio::awaitable<result<std::unique_ptr<Connection>>> Connection::open(std::string url, Clock::time_point deadline,
                                                                       ConnectionOptions options) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto target = co_await resolve_hosts(url, deadline);
  if (!target) co_return target.error();

  // Earlier keywords are defaults that the URL overrides; later ones override the URL.
  KeyValues kv{{"fallback_application_name", "quorvane"}, {"dbname", url}};
  for (auto& p : *target) kv.push_back(std::move(p));
  kv.emplace_back("client_encoding", "UTF8");
  // These point into kv's strings, so kv must not change until PQconnectStartParams has returned.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // Impl's destructor calls PQfinish, so each early return below also closes the connection.
  auto impl = std::make_unique<Impl>(ex, options);
  // The last argument, 1, makes libpq expand the URL passed as dbname.
  impl->conn = PQconnectStartParams(keys.data(), values.data(), 1);
  // libpq returns null here only when it is out of memory.
  if (impl->conn == nullptr) throw std::bad_alloc();
  if (PQstatus(impl->conn) == CONNECTION_BAD) {
    co_return detail::connect_error(detail::scrub(PQerrorMessage(impl->conn), detail::url_passwords(url)));
  }
  // Verbose fields carry the server's SQLSTATE in connect-time messages (see connect_error).
  PQsetErrorVerbosity(impl->conn, PQERRORS_VERBOSE);
  PQsetNoticeReceiver(impl->conn, ignore_notice, nullptr);

  // libpq asks that the first wait be for writing, before PQconnectPoll is first called.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  // One deadline for the whole loop: when it passes, the watchdog cancels the socket's wait, and
  // readable() or writable() returns timed_out.
  impl->watchdog.set(deadline);
  while (true) {
    // libpq may move to a new socket between polls, for instance when it tries the next address.
    // The watched duplicate must follow it; for an unchanged socket this does nothing.
    if (auto s = impl->sync_socket(); !s) co_return s.error();
    error_code ec = state == PGRES_POLLING_READING ? co_await impl->readable() : co_await impl->writable();
    if (ec == asio::error::timed_out) co_return Error(ErrorKind::timeout, "timed out connecting to the database");
    if (ec) {
      co_return Error(ErrorKind::connection, "database connection attempt was cancelled",
                      std::string(sqlstate_connection_failure));
    }
    state = PQconnectPoll(impl->conn);
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) co_return detail::connect_error(PQerrorMessage(impl->conn));
  }
  impl->watchdog.clear();
  if (auto s = impl->register_for_input(); !s) co_return s.error();
  PQsetErrorVerbosity(impl->conn, PQERRORS_DEFAULT);
  // exchange() relies on both modes. The calls report success differently: 0 for the first, 1 for
  // the second.
  if (PQsetnonblocking(impl->conn, 1) != 0 || PQenterPipelineMode(impl->conn) != 1) {
    co_return detail::lost_error(PQerrorMessage(impl->conn), {});
  }

  // The OID of citext, when installed, so that its columns decode as text.
  Rows rows;
  // to_regtype gives null for a type that does not exist, which becomes 0. The cast to int8
  // matches the std::int64_t read below.
  Impl::Step lookup{"select coalesce(to_regtype('citext')::oid::int8, 0)", nullptr, Impl::RowMode::all, &rows};
  // Sent unnamed, so no prepared statement is left behind for a query that runs once. It shares
  // the connection's deadline.
  auto r = co_await impl->exchange(std::span(&lookup, 1), deadline, true);
  // exchange() words its timeout in terms of query_timeout, but here the connect deadline ran out.
  if (!r && r.error().kind() == ErrorKind::timeout) {
    co_return Error(ErrorKind::timeout, "timed out connecting to the database");
  }
  QV_CO_CHECK(r);
  QV_CO_TRY(auto row, rows.single());
  QV_CO_TRY(auto oid, row.get<std::int64_t>(0));
  impl->citext = Oid(oid);
  // The lookup's round trip is not counted in the connection's statistics.
  impl->stats = {};
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

}  // namespace qv::pg
