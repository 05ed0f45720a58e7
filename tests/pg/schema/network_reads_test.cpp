// The reads of bans by network against a model: random networks of both families, close
// together (so that they contain one another), with and without host bits, active and
// lifted, in two jails, and reports that opened no ban. For random probes, each planned
// generically or for its value, an operator's unban must lift exactly the active bans
// equal to or inside the probe, an allowlist entry exactly the active bans it overlaps, a
// network's history must list exactly the bans, active or lifted, and the reports without
// a ban that overlap it, and the bans list inside the probe exactly the bans, all or the
// active ones, equal to or inside it. Unbans and entries are rolled back.
//
// Every run is seeded; the seed is printed on failure and taken back from the environment:
//   QV_NETWORK_SEED=N      run that seed only
//   QV_NETWORK_SECONDS=S   run seeds one after another for about S seconds (default 3)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pg_cluster.hpp"
#include "sql_client.hpp"

namespace qv::test {
namespace {

constexpr Oid kCidr = 650;

struct Net {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  int prefix = 32;

  bool bit(int i) const { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

  std::string text() const {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(prefix);
  }

  Net without_host_bits() const {
    Net n = *this;
    for (int i = prefix; i < (v6 ? 128 : 32); ++i) n.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    return n;
  }
};

// m <<= n: m is n or lies inside it (same family; host bits of either do not count).
bool inside(const Net& m, const Net& n) {
  if (m.v6 != n.v6 || m.prefix < n.prefix) return false;
  for (int i = 0; i < n.prefix; ++i) {
    if (m.bit(i) != n.bit(i)) return false;
  }
  return true;
}

// Networks in a small space: IPv4 in 10.0.0.0/22, IPv6 in 2001:db8::/118 and the
// IPv4-mapped ::ffff:10.0.0.0/118 (never an IPv4 network's match), prefix lengths
// from whole family to single address, host bits kept half of the time.
Net random_net(std::mt19937_64& rng) {
  auto pick = [&](std::initializer_list<int> xs) { return *(xs.begin() + rng() % xs.size()); };
  Net n;
  const int kind = static_cast<int>(rng() % 6);
  const std::uint8_t hi = static_cast<std::uint8_t>(rng() % 4), lo = static_cast<std::uint8_t>(rng());
  if (kind < 3) {
    n.bytes[0] = 10, n.bytes[2] = hi, n.bytes[3] = lo;
    n.prefix = pick({0, 8, 16, 22, 23, 24, 25, 28, 30, 31, 32, 32, 32});
  } else {
    n.v6 = true;
    if (kind < 5) {
      n.bytes[0] = 0x20, n.bytes[1] = 0x01, n.bytes[2] = 0x0d, n.bytes[3] = 0xb8;
      n.prefix = pick({0, 16, 32, 64, 118, 119, 120, 126, 127, 128, 128, 128});
    } else {
      n.bytes[10] = n.bytes[11] = 0xff, n.bytes[12] = 10, n.bytes[14] = hi, n.bytes[15] = lo;
      n.prefix = pick({96, 104, 118, 120, 128, 128});
    }
  }
  return rng() % 2 ? n.without_host_bits() : n;
}

struct Ban {
  std::int64_t id;
  Net net;
  bool active;
};

// A report that opened no ban (an unban, a refused ban): only a network's history reads it.
struct Report {
  std::int64_t id;
  Net net;
};

std::string ids_text(const std::vector<std::int64_t>& ids) {
  std::string s;
  for (auto id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s;
}

class NetworkRun {
 public:
  explicit NetworkRun(std::uint64_t seed) : rng_(seed), conn_(PgCluster::shared().conninfo(schema_database())) {}

  // Returns a description of the first disagreement, or an empty string.
  std::string run() {
    load_bans(200);
    load_reports(60);
    std::vector<Net> probes;
    for (bool v6 : {false, true}) {  // the whole of each family
      Net all;
      all.v6 = v6;
      all.prefix = 0;
      probes.push_back(all);
    }
    for (int i = 0; i < 60; ++i) probes.push_back(random_net(rng_));
    for (const auto& p : probes) {
      const bool generic = rng_() % 2;
      conn_.exec(generic ? "set plan_cache_mode = force_generic_plan" : "set plan_cache_mode = force_custom_plan");
      auto trouble = probe(p);
      if (!trouble.empty()) return "probe " + p.text() + (generic ? " (generic plans): " : " (custom plans): ") + trouble;
    }
    return {};
  }

 private:
  void load_bans(int n) {
    const std::string agent = std::to_string(conn_.register_agent("CN=model", "2030-01-01 10:00:00+00"));
    for (int i = 0; i < n; ++i) {
      Net net = random_net(rng_);
      const std::string jail = rng_() % 2 ? "sshd" : "nginx";
      auto r = conn_.exec("insert into ban (id, network, jail, opened_by, last_report_at) "
                          "values (nextval('action_id_seq'), $1, $2, " + agent + ", now()) "
                          "on conflict (network, jail) where unban_id is null do nothing returning id",
                          {p_inet(net.text()), p_text(jail)});
      auto ids = int8_column(r.get(), 0);
      if (ids.empty()) continue;  // that (network, jail) is active already
      Ban b{ids[0], net, true};
      // A lifted ban frees its key for a later one: the history holds both.
      if (rng_() % 3 == 0) {
        conn_.exec("update ban set unban_id = nextval('action_id_seq'), lifted_at = now(), lift_reason = 'expired' "
                   "where id = $1",
                   {p_int8(b.id)});
        b.active = false;
      }
      bans_.push_back(b);
    }
  }

  void load_reports(int n) {
    for (int i = 0; i < n; ++i) {
      Net net = random_net(rng_);
      auto r = conn_.exec("insert into report (kind, outcome, operator, address, reported_at, network) "
                          "values ('unban', 'unmatched', 'model', 'x', now(), $1) returning id",
                          {p_inet(net.text())});
      reports_.push_back({int8_column(r.get(), 0)[0], net});
    }
  }

  std::vector<std::int64_t> want_reports(const Net& p) const {
    std::vector<std::int64_t> out;
    for (const auto& r : reports_) {
      if (inside(r.net, p) || inside(p, r.net)) out.push_back(r.id);
    }
    return out;
  }

  std::vector<std::int64_t> want(const Net& p, bool active_only, bool containing_too) const {
    std::vector<std::int64_t> out;
    for (const auto& b : bans_) {
      if (active_only && !b.active) continue;
      if (inside(b.net, p) || (containing_too && inside(p, b.net))) out.push_back(b.id);
    }
    return out;
  }

  std::string compare(const char* what, const std::string& got, const std::vector<std::int64_t>& ids) const {
    const auto expected = ids_text(ids);
    return got == expected ? std::string() : std::string(what) + ": got [" + got + "], want [" + expected + "]";
  }

  std::string probe(const Net& p) {
    const std::string net = p.text();
    const std::string history = conn_.value(
        "select coalesce(string_agg(id::text, ',' order by id), '') from address_bans($1)", {p_inet(net)});
    auto trouble = compare("history", history, want(p, false, true));
    if (!trouble.empty()) return trouble;
    const std::string reports = conn_.value(
        "select coalesce(string_agg(id::text, ',' order by id), '') from address_reports($1)", {p_inet(net)});
    trouble = compare("history's reports", reports, want_reports(p));
    if (!trouble.empty()) return trouble;
    for (const bool all : {true, false}) {
      const std::string listed = conn_.value(
          "select coalesce(string_agg(id::text, ',' order by id), '') from ban_list($1, null, $2, 0, 1000)",
          {p_text(all ? "all" : "active"), p_inet(net)});
      trouble = compare(all ? "bans list --all" : "bans list", listed, want(p, !all, false));
      if (!trouble.empty()) return trouble;
    }

    conn_.exec("begin");
    const std::string unbanned = conn_.value(
        "select coalesce(string_agg(ban_id::text, ',' order by ban_id), '') from operator_unban($1, 'model', null)",
        {p_inet(net)});
    conn_.exec("rollback");
    trouble = compare("unban", unbanned, want(p, true, false));
    if (!trouble.empty()) return trouble;

    const Net entry = p.without_host_bits();
    conn_.exec("begin");
    conn_.exec("select allowlist_add($1, 'model')", {{kCidr, entry.text()}});
    const std::string allowed = conn_.value(
        "select coalesce(string_agg(id::text, ',' order by id), '') from ban where lift_reason = 'allowlist'");
    conn_.exec("rollback");
    return compare(("allowlist " + entry.text()).c_str(), allowed, want(entry, true, true));
  }

  std::mt19937_64 rng_;
  Conn conn_;
  std::vector<Ban> bans_;
  std::vector<Report> reports_;
};

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stol(v) : fallback;
}

TEST(NetworkReads, MatchTheModelForRandomNetworks) {
  const char* fixed = std::getenv("QV_NETWORK_SEED");
  const auto budget = std::chrono::seconds(env_number("QV_NETWORK_SECONDS", 3));
  std::uint64_t seed = fixed && *fixed ? std::stoull(fixed) : std::random_device{}();
  const auto started = std::chrono::steady_clock::now();
  int runs = 0;
  do {
    NetworkRun run(seed);
    auto trouble = run.run();
    ASSERT_EQ(trouble, "") << "seed " << seed << "; replay: QV_NETWORK_SEED=" << seed << " (with QV_SOURCE_DIR set) "
                           << ::testing::internal::GetArgvs()[0] << " --gtest_filter=NetworkReads.*";
    ++runs;
    ++seed;
  } while (!(fixed && *fixed) && std::chrono::steady_clock::now() - started < budget);
  std::printf("network reads: %d seed(s) from seed %llu\n", runs,
              static_cast<unsigned long long>(seed - static_cast<std::uint64_t>(runs)));
}

// The bans list and the export read page after page through one prepared statement,
// whose plan PostgreSQL may stop making for each page's values after the fifth. Every
// page must still read only its range of bans, never every ban before or around it: 3,000
// bans, a listing inside a /28 (16 of them) and an export page of 50 after the 2,900th
// network, eight times each, with plans made for the values and with one plan for all.
TEST(NetworkReads, PagesReadOnlyTheirRangeInEveryPlan) {
  Conn conn(PgCluster::shared().conninfo(schema_database()));
  const std::string agent = std::to_string(conn.register_agent("CN=pages", "2030-01-01 10:00:00+00"));
  // Ids in an order unrelated to the networks'.
  conn.exec("insert into ban (id, network, jail, opened_by, last_report_at) "
            "select nextval('action_id_seq'), '10.0.0.0'::inet + g, 'sshd', " + agent + ", now() "
            "from generate_series(0, 2999) g order by (g * 7919) % 3000");
  conn.exec("analyze ban");
  conn.exec("prepare list_page(text, text, inet, bigint, integer) as select id from ban_list($1, $2, $3, $4, $5)");
  conn.exec("prepare export_page(inet, integer) as select * from active_networks($1, $2)");
  // Rows read by scans of ban: by sequential scans, and index entries read by index scans.
  const std::string read_bans =
      "select sum(pg_stat_get_xact_tuples_returned(r)) from (select 'ban'::regclass::oid as r "
      "union all select indexrelid from pg_index where indrelid = 'ban'::regclass) s";
  for (const char* mode : {"auto", "force_custom_plan", "force_generic_plan"}) {
    conn.exec(std::string("set plan_cache_mode = ") + mode);
    conn.exec("begin");  // the counts of this transaction's reads
    for (int call = 1; call <= 8; ++call) {
      const std::string where = std::string(mode) + ", call " + std::to_string(call);
      auto before = std::stoll(conn.value(read_bans));
      auto listed = conn.exec("execute list_page('active', null, '10.0.5.0/28', 0, 5000)");
      auto read = std::stoll(conn.value(read_bans)) - before;
      EXPECT_EQ(PQntuples(listed.get()), 16) << where;
      EXPECT_LE(read, 100) << where << ": the listing inside a /28 read " << read << " bans";

      before = std::stoll(conn.value(read_bans));
      auto page = conn.exec("execute export_page('10.0.11.83', 50)");
      read = std::stoll(conn.value(read_bans)) - before;
      ASSERT_EQ(PQntuples(page.get()), 50) << where;
      EXPECT_STREQ(PQgetvalue(page.get(), 0, 0), "10.0.11.84") << where;
      EXPECT_LE(read, 200) << where << ": an export page of 50 read " << read << " bans";
    }
    conn.exec("commit");
  }
}

}  // namespace
}  // namespace qv::test
