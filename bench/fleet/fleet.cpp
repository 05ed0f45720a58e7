// Fleet simulator: N agents, each with its own subject DN and its own kept-alive
// connection straight to one service copy, running the agent's sync loop (list, confirm
// what came, list again) either on the waiting feed ("Prefer: wait=S": asks again at
// once) or as plain polls every S seconds (each agent at its own phase). On the waiting
// feed an agent carries what it applied in its next listing ("confirm", once the copy has
// said it takes them), or with --mode wait_apart confirms it by a request of its own
// first, as on the polling feed. Meanwhile random agents report bans at a steady rate.
// Measured:
//   - propagation: for each ban, from the moment its report was sent until each other
//     agent received it; p50, p99, max over all (agent, ban) pairs; pairs never
//     received and pairs received more than once;
//   - CPU: of this tool, of the service process and of the PostgreSQL server (postmaster,
//     live backends and ended ones), over an idle window and over the ban window.
// One thread, one event loop: the tool must not be what limits the fleet (its own CPU is
// printed beside the service's).
//
// With --pki DIR the agents speak TLS to a proxy in front of the copy (the shipped nginx
// site) instead: each agent presents its own client certificate (DIR/agents/PREFIX-I.crt
// and .key, subject CN=PREFIX-I), checks the proxy's against DIR/server-ca.crt, and sends
// no identity headers (the proxy sets them from the certificate). A ban is then reported
// on a connection of its own under the reporter's certificate, as an agent reports it;
// its time starts once that connection's handshake is done. --nginx-pid adds the proxy's
// CPU (master and workers) to the figures.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;
  int agents = 1000;
  bool waiting = true;
  bool carry = true;         // waiting agents carry their confirmations in the next listing
  int interval = 30;         // poll interval, and wait length unless --wait
  int wait = 0;              // wait length of the waiting modes (0: the interval)
  double rate = 10;          // bans per second
  int idle_seconds = 30;     // idle window
  int ban_seconds = 60;      // ban window
  int sources = 1;           // loopback source addresses 127.0.0.(1..n)
  int service_pid = 0;
  int pg_pid = 0;
  int nginx_pid = 0;
  std::string dn_prefix = "fleet";
  std::string pki;           // TLS with the agents' certificates from this directory
  unsigned seed = 1;
};

// --- CPU of processes, from /proc ----------------------------------------------------------

long ticks_of(int pid, bool with_children) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long v[20] = {};
  for (int i = 0; i < 15 && (in >> field); ++i) v[i] = std::atol(field.c_str());
  // after ")": state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14)
  return v[11] + v[12] + (with_children ? v[13] + v[14] : 0);
}

int parent_of(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string state;
  int ppid = -1;
  in >> state >> ppid;
  return ppid;
}

// A process and its children, those that ended included (their time is in cutime/cstime).
long tree_ticks(int pid) {
  if (pid <= 0) return 0;
  long total = ticks_of(pid, true);
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int child = std::atoi(e->d_name);
      if (child > 0 && parent_of(child) == pid) total += ticks_of(child, false);
    }
    ::closedir(d);
  }
  return total;
}

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct CpuSample {
  double tool = 0, service = 0, pg = 0, nginx = 0;
  Clock::time_point at;
};

CpuSample sample(const Options& o) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return CpuSample{own_cpu_seconds(), o.service_pid ? ticks_of(o.service_pid, false) / tick : 0,
                   tree_ticks(o.pg_pid) / tick, tree_ticks(o.nginx_pid) / tick, Clock::now()};
}

// --- the fleet's state -----------------------------------------------------------------------

// An agent's name: its subject's CN, and the name of its certificate's files.
std::string agent_name(const Options& o, int agent) { return o.dn_prefix + "-" + std::to_string(agent); }

class Connection;

struct Fleet {
  Options o;
  asio::io_context& io;
  // Per agent its TLS client context (its certificate and key); empty: plain HTTP.
  std::vector<std::unique_ptr<asio::ssl::context>> tls;
  std::mt19937 rng;
  bool stopping = false;  // the agents end their loops
  bool measuring = false; // bans are being sent
  // Bans: their address, reporter and send time; per (ban, agent) the first arrival
  // (milliseconds after sending, NaN: none yet) and how many times it came.
  std::vector<std::string> ban_ip;
  std::vector<int> ban_reporter;
  std::vector<Clock::time_point> ban_sent;
  std::vector<std::vector<float>> arrival;
  std::vector<std::vector<std::uint8_t>> times;
  // Set once a confirmation that named the ban's id was taken (201): a delivery after
  // that is a real duplicate; before it, the action is rightly still due.
  std::vector<std::vector<std::uint8_t>> confirmed;
  std::uint64_t after_confirmation = 0;
  std::map<int, std::uint64_t> failures;  // by status (0: no answer)
  std::unordered_map<std::string, int> ban_of;
  std::uint64_t listings = 0, confirmations = 0, errors = 0, reconnects = 0, waited = 0, ban_refusals = 0;
  std::uint64_t handshake_failures = 0;
  // Ban reports: asked for by the rate, not sent (too many unanswered), unanswered now;
  // each answered one's time from sending to its answer; the latest a ban went out after
  // its time (the tool's own loop being late).
  std::uint64_t bans_asked = 0, bans_unsent = 0;
  int reports_in_flight = 0;
  std::vector<float> report_ms;
  float report_late_ms = 0;
  std::uint64_t reports_late = 0;  // sent 100 ms or more after their time
  std::vector<std::unique_ptr<Connection>> idle_reporters;
  int reporter_connections = 0;

  Fleet(Options opts, asio::io_context& ctx) : o(std::move(opts)), io(ctx), rng(o.seed) {}

  std::string dn(int agent) const { return "CN=" + agent_name(o, agent) + ",O=fleet"; }
  asio::ssl::context* tls_of(int agent) const { return tls.empty() ? nullptr : tls[agent].get(); }

  // Records the actions of a listing of `agent`; returns their ids, and in `bans` the
  // bans among them.
  std::vector<std::string> received(int agent, const std::string& body, std::vector<int>& bans) {
    std::vector<std::string> ids;
    const auto now = Clock::now();
    std::size_t at = 0;
    while ((at = body.find("{\"id\":", at)) != std::string::npos) {
      at += 6;
      auto comma = body.find(',', at);
      ids.push_back(body.substr(at, comma - at));
      auto ipk = body.find("\"ip\":\"", comma);
      if (ipk == std::string::npos) break;
      ipk += 6;
      auto end = body.find('"', ipk);
      auto ip = body.substr(ipk, end - ipk);
      bool ban = body.compare(comma + 1, 16, "\"action\":\"ban\",\"") == 0;
      at = end;
      auto it = ban_of.find(ip);
      if (!ban || it == ban_of.end()) continue;
      const int b = it->second;
      bans.push_back(b);
      if (times[b][agent] < 255) ++times[b][agent];
      if (confirmed[b][agent]) ++after_confirmation;
      if (std::isnan(arrival[b][agent])) {
        arrival[b][agent] = std::chrono::duration<float, std::milli>(now - ban_sent[b]).count();
      }
    }
    return ids;
  }
};

// --- one kept-alive HTTP/1.1 connection --------------------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
  bool waited = false;  // Preference-Applied: wait=...
  bool confirms = false;  // Confirmed-Actions: the copy recorded the confirmations carried
};

class Connection {
 public:
  // `tls`: the agent's client context (TLS to the proxy, no identity headers sent), or
  // null (plain HTTP to the copy, the verified-client headers sent by the tool).
  Connection(Fleet& fleet, int source, asio::ssl::context* tls = nullptr)
      : fleet_(fleet), socket_(fleet.io), tls_context_(tls), source_(source) {}

  // Connects (and shakes hands) unless connected already.
  awaitable<bool> open() {
    if (is_open()) co_return true;
    co_return co_await connect();
  }

  // One request; on a broken connection it reconnects once and sends again (every request
  // of the agent's loop may be repeated).
  awaitable<Answer> request(std::string_view method, std::string_view path, const std::string& dn,
                            std::string_view body, std::string_view prefer) {
    std::string head;
    head.reserve(256 + body.size());
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: fleet\r\n");
    if (!tls_context_) head.append("X-ssl-client-verify: SUCCESS\r\nX-ssl-client-s-dn: ").append(dn).append("\r\n");
    if (!prefer.empty()) head.append("Prefer: ").append(prefer).append("\r\n");
    head.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
    head.append("\r\n\r\n").append(body);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!co_await open()) continue;
      auto [wec, wn] = co_await write(asio::buffer(head));
      if (!wec) {
        Answer a;
        if (co_await read_answer(a)) co_return a;
      }
      close();
      ++fleet_.reconnects;
    }
    ++fleet_.errors;
    co_return Answer{};
  }

 private:
  using TlsStream = asio::ssl::stream<tcp::socket>;
  using IoResult = std::tuple<boost::system::error_code, std::size_t>;

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }
  bool is_open() { return socket().is_open(); }
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
    buf_.clear();
  }

  awaitable<bool> connect() {
    // A TLS stream is good for one connection: a fresh one each time.
    if (tls_context_) tls_ = std::make_unique<TlsStream>(fleet_.io, *tls_context_);
    auto& s = socket();
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) co_return false;
    if (fleet_.o.sources > 1) {
      auto local = asio::ip::make_address_v4("127.0.0." + std::to_string(1 + source_ % fleet_.o.sources));
      s.bind(tcp::endpoint(local, 0), ec);
    }
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address(fleet_.o.host), fleet_.o.port),
                                          use_tuple);
    if (cec) {
      close();
      co_return false;
    }
    s.set_option(tcp::no_delay(true), ec);
    if (tls_) {
      tls_->set_verify_callback(asio::ssl::host_name_verification(fleet_.o.host));
      auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec) {
        if (++fleet_.handshake_failures == 1) {
          std::fprintf(stderr, "fleet: TLS handshake failed: %s\n", hec.message().c_str());
        }
        close();
        co_return false;
      }
    }
    co_return true;
  }

  awaitable<IoResult> write(asio::const_buffer b) {
    if (tls_) co_return co_await asio::async_write(*tls_, b, use_tuple);
    co_return co_await asio::async_write(socket_, b, use_tuple);
  }
  awaitable<IoResult> read_until_blank_line() {
    if (tls_) co_return co_await asio::async_read_until(*tls_, asio::dynamic_buffer(buf_), "\r\n\r\n", use_tuple);
    co_return co_await asio::async_read_until(socket_, asio::dynamic_buffer(buf_), "\r\n\r\n", use_tuple);
  }
  awaitable<IoResult> read_more(std::size_t n) {
    if (tls_) co_return co_await asio::async_read(*tls_, asio::dynamic_buffer(buf_), asio::transfer_exactly(n), use_tuple);
    co_return co_await asio::async_read(socket_, asio::dynamic_buffer(buf_), asio::transfer_exactly(n), use_tuple);
  }

  awaitable<bool> read_answer(Answer& a) {
    auto [ec, n] = co_await read_until_blank_line();
    if (ec) co_return false;
    std::string head = buf_.substr(0, n);
    buf_.erase(0, n);
    if (head.size() < 12) co_return false;
    a.status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    bool close_after = false;
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (lower.rfind("connection: close", 0) == 0) close_after = true;
      if (lower.rfind("preference-applied: wait=", 0) == 0) a.waited = true;
      if (lower.rfind("confirmed-actions:", 0) == 0) a.confirms = true;
    }
    if (buf_.size() < length) {
      auto [bec, bn] = co_await read_more(length - buf_.size());
      if (bec) co_return false;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    if (close_after) close();
    co_return true;
  }

  Fleet& fleet_;
  tcp::socket socket_;
  asio::ssl::context* tls_context_;
  std::unique_ptr<TlsStream> tls_;
  int source_;
  std::string buf_;
};

// --- the agents and the reporters --------------------------------------------------------------

awaitable<void> sleep_for(asio::io_context& io, Clock::duration d) {
  asio::steady_timer t(io, d);
  co_await t.async_wait(use_tuple);
}

// The agent's sync loop: list (waiting or not), confirm what came, and again.
awaitable<void> agent(Fleet& f, int id, Clock::time_point first) {
  Connection conn(f, id, f.tls_of(id));
  const std::string dn = f.dn(id);
  const std::string prefer = f.o.waiting ? "wait=" + std::to_string(f.o.wait) : "";
  co_await sleep_for(f.io, first - Clock::now());
  auto next = first;
  bool carry = false;             // the copy takes confirmations in the listing
  std::vector<std::string> held;  // applied, not yet confirmed (carried next)
  std::vector<int> held_bans;
  auto ids_json = [](const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out.append(i ? "," : "").append(ids[i]);
    return out + "]";
  };
  while (!f.stopping) {
    const bool carrying = f.o.waiting && f.o.carry && carry && !held.empty();
    // (Bodies are named before the co_await: g++ 12 may destroy a temporary in it twice.)
    const std::string listing = carrying ? "{\"confirm\":" + ids_json(held) + "}" : std::string("{}");
    auto a = co_await conn.request("POST", "/changes", dn, listing, prefer);
    ++f.listings;
    if (a.waited) ++f.waited;
    if (a.status == 200) {
      if (carrying && a.confirms) {
        for (int b : held_bans) f.confirmed[b][id] = 1;
        held.clear();
        held_bans.clear();
      }
      carry = a.confirms;
      std::vector<int> bans;
      auto ids = f.received(id, a.body, bans);
      held.insert(held.end(), ids.begin(), ids.end());
      held_bans.insert(held_bans.end(), bans.begin(), bans.end());
      if (!held.empty() && !(f.o.waiting && f.o.carry && carry)) {
        const std::string confirmation = "{\"ids\":" + ids_json(held) + "}";
        auto c = co_await conn.request("POST", "/confirm-action", dn, confirmation, "");
        ++f.confirmations;
        if (c.status == 201) {
          for (int b : held_bans) f.confirmed[b][id] = 1;
          held.clear();
          held_bans.clear();
        } else {
          ++f.failures[c.status];
        }
      }
    } else {
      ++f.failures[a.status];
      co_await sleep_for(f.io, 1s);
    }
    if (!f.o.waiting || !a.waited) {
      next += std::chrono::seconds(f.o.interval);
      co_await sleep_for(f.io, next - Clock::now());
    }
  }
}

// Bans at the steady rate, from random agents, offered whether or not earlier reports have
// been answered (open loop): each ban goes out at its time on an idle report connection
// of the tool's own (none of the agents' waiting connections), a new one when all are
// busy, up to kMaxReportsInFlight reports unanswered at once; a ban due while that many
// are still unanswered is not sent and is counted. Over TLS each ban goes on a new
// connection with its reporter's certificate, as an agent reports it.
constexpr int kMaxReportsInFlight = 100;

awaitable<void> report(Fleet& f, Clock::time_point due) {
  const int who = std::uniform_int_distribution<int>(0, f.o.agents - 1)(f.rng);
  std::unique_ptr<Connection> conn;
  if (f.tls_of(who)) {
    conn = std::make_unique<Connection>(f, who, f.tls_of(who));
    co_await conn->open();  // a failure here is retried (and counted) by the request
  } else if (!f.idle_reporters.empty()) {
    conn = std::move(f.idle_reporters.back());
    f.idle_reporters.pop_back();
  } else {
    conn = std::make_unique<Connection>(f, f.reporter_connections++);
  }
  const int b = static_cast<int>(f.ban_ip.size());
  std::string ip = "10." + std::to_string((b >> 16) & 255) + "." + std::to_string((b >> 8) & 255) + "." +
                   std::to_string(b & 255);
  f.ban_ip.push_back(ip);
  f.ban_reporter.push_back(who);
  const auto sent = Clock::now();
  f.ban_sent.push_back(sent);
  const float late_ms = std::chrono::duration<float, std::milli>(sent - due).count();
  f.report_late_ms = std::max(f.report_late_ms, late_ms);
  if (late_ms >= 100) ++f.reports_late;
  f.arrival.emplace_back(f.o.agents, std::nanf(""));
  f.times.emplace_back(f.o.agents, 0);
  f.confirmed.emplace_back(f.o.agents, 0);
  f.ban_of.emplace(ip, b);
  const std::string who_dn = f.dn(who);
  const std::string ban = "{\"destination_ip\":\"" + ip + "\",\"jail\":\"sshd\"}";
  auto a = co_await conn->request("POST", "/ban-ip", who_dn, ban, "");
  f.report_ms.push_back(std::chrono::duration<float, std::milli>(Clock::now() - sent).count());
  if (a.status != 201) {
    ++f.ban_refusals;
    ++f.failures[a.status];
  }
  --f.reports_in_flight;
  if (!f.tls_of(who)) f.idle_reporters.push_back(std::move(conn));
}

awaitable<void> reporter(Fleet& f, Clock::time_point start, Clock::time_point end) {
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / f.o.rate));
  for (auto at = start; at < end; at += step) {
    co_await sleep_for(f.io, at - Clock::now());
    ++f.bans_asked;
    if (f.reports_in_flight >= kMaxReportsInFlight) {
      ++f.bans_unsent;
      continue;
    }
    ++f.reports_in_flight;
    asio::co_spawn(f.io, report(f, at), asio::detached);
  }
}

// --- the run --------------------------------------------------------------------------------

void raise_file_limit(int needed) {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < static_cast<rlim_t>(needed)) {
    l.rlim_cur = std::min<rlim_t>(l.rlim_max, static_cast<rlim_t>(needed));
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < static_cast<rlim_t>(needed)) {
    std::fprintf(stderr, "fleet: %d agents need %d open files; the limit is %lu\n", needed - 100, needed,
                 static_cast<unsigned long>(l.rlim_cur));
    std::exit(2);
  }
}

void print_cpu(const char* window, const Options& o, const CpuSample& a, const CpuSample& b) {
  const double minutes = std::chrono::duration<double>(b.at - a.at).count() / 60.0;
  const double agent_minutes = minutes * o.agents;
  char nginx[80] = "", nginx_s[80] = "";
  if (o.nginx_pid) {
    std::snprintf(nginx, sizeof nginx, ", nginx %.3f", (b.nginx - a.nginx) * 1000 / agent_minutes);
    std::snprintf(nginx_s, sizeof nginx_s, ", nginx %.2f", b.nginx - a.nginx);
  }
  std::printf("%s window %.1f s: CPU ms per agent-minute: service %.3f, postgres %.3f%s, fleet tool %.3f "
              "(CPU s: service %.2f, postgres %.2f%s, tool %.2f)\n",
              window, minutes * 60, (b.service - a.service) * 1000 / agent_minutes, (b.pg - a.pg) * 1000 / agent_minutes,
              nginx, (b.tool - a.tool) * 1000 / agent_minutes, b.service - a.service, b.pg - a.pg, nginx_s,
              b.tool - a.tool);
}

// Each agent's client context: its certificate and key, and the CA that issued the
// proxy's certificate. Exits with a message when a file is missing or unusable.
std::vector<std::unique_ptr<asio::ssl::context>> agent_contexts(const Options& o) {
  std::vector<std::unique_ptr<asio::ssl::context>> out;
  out.reserve(o.agents);
  for (int i = 0; i < o.agents; ++i) {
    const std::string base = o.pki + "/agents/" + agent_name(o, i);
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) ctx->load_verify_file(o.pki + "/server-ca.crt", ec);
    if (!ec) ctx->use_certificate_chain_file(base + ".crt", ec);
    if (!ec) ctx->use_private_key_file(base + ".key", asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "fleet: agent %d's TLS files (%s.crt, .key, %s/server-ca.crt): %s\n", i, base.c_str(),
                   o.pki.c_str(), ec.message().c_str());
      std::exit(2);
    }
    out.push_back(std::move(ctx));
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: fleet --port P [--host H] [--agents N] [--mode wait|wait_apart|poll] [--interval S] [--wait S]\n"
               "             [--rate R] [--idle S] [--bans S] [--sources K] [--service-pid PID] [--pg-pid PID]\n"
               "             [--dn-prefix TEXT] [--seed N] [--pki DIR [--nginx-pid PID]]\n");
  return 2;
}

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--agents") o.agents = std::stoi(v);
    else if (k == "--mode") {
      if (v != "wait" && v != "wait_apart" && v != "poll") return usage();
      o.waiting = v != "poll";
      o.carry = v == "wait";
    }
    else if (k == "--interval") o.interval = std::stoi(v);
    else if (k == "--wait") o.wait = std::stoi(v);
    else if (k == "--rate") o.rate = std::stod(v);
    else if (k == "--idle") o.idle_seconds = std::stoi(v);
    else if (k == "--bans") o.ban_seconds = std::stoi(v);
    else if (k == "--sources") o.sources = std::stoi(v);
    else if (k == "--service-pid") o.service_pid = std::stoi(v);
    else if (k == "--pg-pid") o.pg_pid = std::stoi(v);
    else if (k == "--dn-prefix") o.dn_prefix = v;
    else if (k == "--seed") o.seed = static_cast<unsigned>(std::stoul(v));
    else if (k == "--pki") o.pki = v;
    else if (k == "--nginx-pid") o.nginx_pid = std::stoi(v);
    else return usage();
  }
  if (o.agents < 2 || o.agents > 200000 || o.interval < 1 || o.interval > 300 || o.wait < 0 || o.wait > 300 || o.rate <= 0 || o.rate > 1000 ||
      o.idle_seconds < 0 || o.idle_seconds > 600 || o.ban_seconds < 1 || o.ban_seconds > 600 || o.sources < 1 ||
      o.sources > 250) {
    return usage();
  }
  if (o.wait == 0) o.wait = o.interval;
  raise_file_limit(o.agents + 100);

  asio::io_context io(1);
  Fleet f(o, io);
  if (!o.pki.empty()) f.tls = agent_contexts(o);
  const auto t0 = Clock::now();
  // Every agent starts within the first interval (polls keep that phase) or, waiting,
  // within its first wait, so that the waits run out evenly spread; a waiting fleet is in
  // its waits after the first listing.
  const int span = o.waiting ? o.wait : o.interval;
  std::uniform_int_distribution<int> phase(0, span * 1000 - 1);
  for (int i = 0; i < o.agents; ++i) {
    asio::co_spawn(io, agent(f, i, t0 + std::chrono::milliseconds(phase(f.rng))), asio::detached);
  }
  // Everyone has listed once (registered, first full sync confirmed), and one more
  // interval so that the steady state is reached: then the idle window, then the bans.
  const auto idle_start = t0 + std::chrono::seconds(2 * span);
  const auto ban_start = idle_start + std::chrono::seconds(o.idle_seconds);
  const auto ban_end = ban_start + std::chrono::seconds(o.ban_seconds);
  // After the last ban, a poll interval (and a margin) for the slowest agent.
  const auto end = ban_end + std::chrono::seconds(span + 10);
  CpuSample s_idle, s_bans, s_end;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await sleep_for(io, idle_start - Clock::now());
        s_idle = sample(o);
        co_await sleep_for(io, ban_start - Clock::now());
        s_bans = sample(o);
        asio::co_spawn(io, reporter(f, ban_start, ban_end), asio::detached);
        co_await sleep_for(io, ban_end - Clock::now());
        s_end = sample(o);
        co_await sleep_for(io, end - Clock::now());
        f.stopping = true;
        io.stop();
      },
      asio::detached);
  io.run();

  // Propagation over every (ban, other agent) pair.
  std::vector<float> all;
  std::uint64_t missing = 0, duplicates = 0, pairs = 0;
  for (std::size_t b = 0; b < f.ban_ip.size(); ++b) {
    for (int a = 0; a < o.agents; ++a) {
      if (a == f.ban_reporter[b]) continue;
      ++pairs;
      if (std::isnan(f.arrival[b][a])) ++missing;
      else all.push_back(f.arrival[b][a]);
      if (f.times[b][a] > 1) ++duplicates;
    }
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? NAN : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("mode %s, %d agents, %s %d s, %zu bans sent (%.1f/s asked, %llu refused): pairs %llu, "
              "received %zu, missing %llu, received more than once %llu (after a confirmation was taken: %llu)\n",
              o.waiting ? (o.carry ? "wait" : "wait_apart") : "poll", o.agents, o.waiting ? "wait" : "interval", span, f.ban_ip.size(), o.rate,
              static_cast<unsigned long long>(f.ban_refusals), static_cast<unsigned long long>(pairs), all.size(),
              static_cast<unsigned long long>(missing), static_cast<unsigned long long>(duplicates),
              static_cast<unsigned long long>(f.after_confirmation));
  std::printf("propagation from the ban's report to each other agent: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              pct(0.50), pct(0.99), all.empty() ? NAN : all.back());
  std::vector<float> reports = f.report_ms;
  std::sort(reports.begin(), reports.end());
  auto report_pct = [&](double p) {
    return reports.empty() ? NAN : reports[std::min(reports.size() - 1, static_cast<std::size_t>(p * reports.size()))];
  };
  std::printf("ban reports: %llu asked, %llu not sent (%d unanswered at once), %zu answered, %d unanswered at the end, "
              "on %d connections; from sending to the answer: p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
              "sent at most %.1f ms after their time (%llu 100 ms or more)\n",
              static_cast<unsigned long long>(f.bans_asked), static_cast<unsigned long long>(f.bans_unsent),
              kMaxReportsInFlight, reports.size(), f.reports_in_flight, f.reporter_connections, report_pct(0.50),
              report_pct(0.99), reports.empty() ? NAN : reports.back(), f.report_late_ms,
              static_cast<unsigned long long>(f.reports_late));
  std::printf("requests: %llu listings (%llu waited), %llu confirmations, %llu reconnections, %llu given up (no answer twice)",
              static_cast<unsigned long long>(f.listings), static_cast<unsigned long long>(f.waited),
              static_cast<unsigned long long>(f.confirmations), static_cast<unsigned long long>(f.reconnects),
              static_cast<unsigned long long>(f.errors));
  if (!f.tls.empty()) std::printf(", %llu TLS handshakes failed", static_cast<unsigned long long>(f.handshake_failures));
  std::printf("\n");
  std::printf("failed requests by status (0: no answer):");
  for (const auto& [status, n] : f.failures) std::printf(" %d: %llu", status, static_cast<unsigned long long>(n));
  std::printf("\n");
  if (o.idle_seconds > 0) print_cpu("idle", o, s_idle, s_bans);
  print_cpu("bans", o, s_bans, s_end);
  return 0;
}
