/*
 * Turns the agent's TOML configuration into an AgentConfig, or into a single error that names the
 * source. load_config() reads the file and passes its text to parse_config(), which refuses
 * unknown keys first and then fetches the settings, mostly through a Reader. An absent optional
 * key leaves the default in place, and the first bad value ends the parsing. The closing check on
 * https and client certificates depends on server_url, client_cert and client_key having been read
 * before it.
 */
#include "agent/config.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace qv::agent {

namespace {

// A new top-level setting has to be added here as well as read in parse_config(), or files that
// use it are refused.
const std::set<std::string_view> kKeys = {
    "server_url",      "client_cert",     "client_key",     "ca_file",
    "state_dir",       "interval",        "max_backoff",    "connect_timeout",
    "request_timeout", "report_timeout",  "apply_timeout",  "ban_command",
    "unban_command",   "agent_version",   "insecure_plain_http_subject", "backend",
    "apply_batch",     "nftables",
};

// The same rule for the keys inside [nftables].
const std::set<std::string_view> kNftKeys = {"nft", "table", "rules_file", "verify_interval"};

// nftables identifiers: a letter, then letters, digits and '_' (no quoting needed).
bool valid_nft_name(std::string_view s) {
  // The casts matter because isalpha and isalnum are undefined for negative char values, which
  // bytes above 127 can be. As examples, fleet_1 passes, while 1fleet and my-set do not.
  if (s.empty() || s.size() > 64 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Typed access to one TOML table. It keeps a reference to the table and a view of the source name,
// so both must outlive it.
class Reader {
 public:
  Reader(const toml::table& t, std::string_view source) : t_(t), source_(source) {}

  Error error(std::string_view key, std::string_view what) const {
    const toml::node* n = t_.get(key);
    std::string where(source_);
    // An absent key has no position, and the message then starts with the source alone. Otherwise
    // it reads like agent.toml:4:12: `interval` must be a number of seconds.
    if (n && n->source().begin) {
      where += fmt::format(":{}:{}", n->source().begin.line, n->source().begin.column);
    }
    return Error(ErrorKind::config, fmt::format("{}: `{}` {}", where, key, what));
  }

  // There are three outcomes: an error for a wrong type, an empty optional for an absent key, or
  // the text. Callers therefore test the result first and the optional inside it second.
  result<std::optional<std::string>> text(std::string_view key) const {
    const toml::node* n = t_.get(key);
    if (!n) return std::optional<std::string>{};
    if (!n->is_string()) return error(key, "must be text");
    return std::optional<std::string>{n->as_string()->get()};
  }

  // Seconds, an integer or a float; stored as milliseconds.
  result<std::optional<std::chrono::milliseconds>> seconds(std::string_view key, double min, double max) const {
    const toml::node* n = t_.get(key);
    if (!n) return std::optional<std::chrono::milliseconds>{};
    double v = 0;
    if (n->is_integer()) {
      v = static_cast<double>(n->as_integer()->get());
    } else if (n->is_floating_point()) {
      v = n->as_floating_point()->get();
    } else {
      return error(key, "must be a number of seconds");
    }
    // TOML allows nan and inf. The isfinite test is needed for nan, which would slip through both
    // comparisons because they are false for it.
    if (!std::isfinite(v) || v < min || v > max) {
      return error(key, fmt::format("must be between {} and {} seconds", min, max));
    }
    // Rounds to the nearest millisecond: 2.5 becomes 2500, and 1.2346 becomes 1235 where a plain
    // cast would give 1234.
    return std::optional<std::chrono::milliseconds>{std::chrono::milliseconds(std::llround(v * 1000))};
  }

  result<std::optional<CommandTemplate>> command(std::string_view key) const {
    const toml::node* n = t_.get(key);
    if (!n) return std::optional<CommandTemplate>{};
    if (!n->is_array()) return error(key, "must be an array of text, one element per argument");
    std::vector<std::string> args;
    for (const auto& el : *n->as_array()) {
      if (!el.is_string()) return error(key, "must be an array of text, one element per argument");
      args.push_back(el.as_string()->get());
    }
    auto tpl = CommandTemplate::parse(std::move(args));
    // The template's own message is wrapped so that it gains the position and the key.
    if (!tpl) return error(key, tpl.error().text());
    return std::optional<CommandTemplate>{std::move(*tpl)};
  }

 private:
  const toml::table& t_;
  std::string_view source_;
};

// Each prefix includes the character after the host, so a longer name that merely begins with
// localhost does not match. The bare forms need the exact comparison at the end, as they have no
// such character.
bool loopback_http_url(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                  "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return url == "http://127.0.0.1" || url == "http://localhost" || url == "http://[::1]";
}

}  // namespace

result<AgentConfig> parse_config(std::string_view text, std::string_view source) {
  toml::table t;
  try {
    t = toml::parse(text, std::string(source));
  } catch (const toml::parse_error& e) {
    return Error(ErrorKind::config, fmt::format("{}:{}:{}: {}", source, e.source().begin.line,
                                                e.source().begin.column, e.description()));
  }
  Reader r(t, source);
  // Runs before any value is used, so that a misspelt key is reported instead of quietly leaving
  // its default in force.
  for (const auto& [key, node] : t) {
    if (!kKeys.contains(key.str())) {
      return r.error(key.str(), "is not a setting of the agent");
    }
  }

  AgentConfig c;
  auto url = r.text("server_url");
  if (!url) return url.error();
  if (!*url || (*url)->empty()) return Error(ErrorKind::config, fmt::format("{}: `server_url` is required", source));
  // Trailing slashes are removed next, because CurlClient appends the request path to this text as
  // it is.
  c.server_url = **url;
  while (!c.server_url.empty() && c.server_url.back() == '/') c.server_url.pop_back();
  bool https = c.server_url.rfind("https://", 0) == 0;
  bool http = c.server_url.rfind("http://", 0) == 0;
  // Plain http passes at this point; the end of the function accepts it only together with
  // insecure_plain_http_subject.
  if (!https && !http) return r.error("server_url", "must start with https://");

  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"client_cert", &c.client_cert},
                            {"client_key", &c.client_key},
                            {"ca_file", &c.ca_file}}) {
    auto v = r.text(key);
    if (!v) return v.error();
    if (*v) *field = **v;
  }
  auto state = r.text("state_dir");
  if (!state) return state.error();
  if (*state) {
    // The empty test must come before the look at the first character. A relative path would
    // depend on the directory the agent was started in.
    if ((*state)->empty() || (**state)[0] != '/') return r.error("state_dir", "must be an absolute path");
    c.state_dir = **state;
  }

  struct Timing {
    std::string_view key;
    std::chrono::milliseconds* field;
    double min, max;
  };
  // The limits are in seconds although the fields hold milliseconds: an interval of 0.5 is below 1
  // and refused. Only values present in the file are checked.
  for (const Timing& tm : {Timing{"interval", &c.interval, 1, 86400},
                           Timing{"max_backoff", &c.max_backoff, 1, 86400},
                           Timing{"connect_timeout", &c.connect_timeout, 0.1, 300},
                           Timing{"request_timeout", &c.request_timeout, 0.1, 600},
                           Timing{"report_timeout", &c.report_timeout, 0.1, 60},
                           Timing{"apply_timeout", &c.apply_timeout, 0.1, 3600}}) {
    auto v = r.seconds(tm.key, tm.min, tm.max);
    if (!v) return v.error();
    if (*v) *tm.field = **v;
  }
  // With an interval of 900 and no max_backoff, the default of 600 seconds would make the wait
  // after failures shorter than the normal one, so it is raised to 900 without an error.
  if (c.max_backoff < c.interval) c.max_backoff = c.interval;

  auto ban = r.command("ban_command");
  if (!ban) return ban.error();
  // The built-in command is dereferenced without a test, so it has to remain one that
  // CommandTemplate::parse accepts.
  c.ban_command = *ban ? std::move(**ban)
                       : *CommandTemplate::parse({"fail2ban-client", "set", "{jail}", "banip", "{ips}"});
  auto unban = r.command("unban_command");
  if (!unban) return unban.error();
  c.unban_command = *unban ? std::move(**unban)
                           : *CommandTemplate::parse({"fail2ban-client", "set", "{jail}", "unbanip", "{ips}"});

  auto backend = r.text("backend");
  if (!backend) return backend.error();
  if (*backend) {
    if (**backend == "command") {
      c.backend = BackendKind::command;
    } else if (**backend == "nftables") {
      c.backend = BackendKind::nftables;
    } else {
      return r.error("backend", "must be \"command\" or \"nftables\"");
    }
  }
  if (const toml::node* n = t.get("apply_batch")) {
    // The range is tested on the signed value before the cast, since -1 would turn into a huge
    // size_t. A float such as 500.0 is refused too.
    if (!n->is_integer() || n->as_integer()->get() < 1 || n->as_integer()->get() > 100000) {
      return r.error("apply_batch", "must be a whole number from 1 to 100000");
    }
    c.apply_batch = static_cast<std::size_t>(n->as_integer()->get());
  }
  // The section is checked in full even when the chosen backend is "command".
  if (const toml::node* n = t.get("nftables")) {
    if (!n->is_table()) return r.error("nftables", "must be a table ([nftables])");
    const toml::table& nt = *n->as_table();
    // This has to be a named string that lives as long as the Reader, which keeps only a view of
    // it. Errors then begin like agent.toml [nftables]:12:9.
    std::string where = std::string(source) + " [nftables]";
    Reader nr(nt, where);
    for (const auto& [key, node] : nt) {
      if (!kNftKeys.contains(key.str())) return nr.error(key.str(), "is not a setting of [nftables]");
    }
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"nft", &c.nftables.nft},
                              {"table", &c.nftables.table},
                              {"rules_file", &c.nftables.rules_file}}) {
      auto v = nr.text(key);
      if (!v) return v.error();
      if (*v) *field = **v;
    }
    // These checks run on the merged result, so they see the default where a key is absent.
    if (c.nftables.nft.empty()) return nr.error("nft", "must name the nft program");
    if (!valid_nft_name(c.nftables.table)) {
      return nr.error("table", "must be a letter followed by letters, digits and '_' (at most 64)");
    }
    // An empty rules_file is allowed and stands for no file.
    if (!c.nftables.rules_file.empty() && c.nftables.rules_file[0] != '/') {
      return nr.error("rules_file", "must be an absolute path");
    }
    auto verify = nr.seconds("verify_interval", 1, 86400);
    if (!verify) return verify.error();
    if (*verify) c.nftables.verify_interval = **verify;
  }

  auto version = r.text("agent_version");
  if (!version) return version.error();
  if (*version) {
    auto v = parse_version(**version);
    if (!v) return r.error("agent_version", "must be MAJOR.MINOR.PATCH");
    c.version = *v;
  } else {
    c.version = built_version();
  }

  auto subject = r.text("insecure_plain_http_subject");
  if (!subject) return subject.error();
  if (*subject) {
    // An https server_url fails this test as well, so the subject cannot be combined with TLS
    // settings that would be in real use.
    if (!loopback_http_url(c.server_url)) {
      return r.error("insecure_plain_http_subject", "needs an http:// server_url on the loopback interface");
    }
    // CurlClient puts the subject into a request header, where a line break would begin another
    // header and a zero byte would cut the text short.
    if ((*subject)->find_first_of("\r\n") != std::string::npos || (*subject)->find('\0') != std::string::npos) {
      return r.error("insecure_plain_http_subject", "cannot hold line breaks");
    }
    c.insecure_plain_http_subject = **subject;
  } else {
    // Without a subject, an http URL that passed the first check ends here.
    if (!https) return r.error("server_url", "must start with https:// (the service is reached through mutual TLS)");
    if (c.client_cert.empty() || c.client_key.empty()) {
      return Error(ErrorKind::config,
                   fmt::format("{}: `client_cert` and `client_key` are required for an https server_url", source));
    }
  }
  return c;
}

result<AgentConfig> load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(ErrorKind::config, fmt::format("cannot read configuration file {}", path.string()));
  std::ostringstream ss;
  // An empty file inserts nothing and yields empty text, which parse_config() answers with the
  // error for the missing server_url.
  ss << in.rdbuf();
  if (in.bad()) return Error(ErrorKind::config, fmt::format("cannot read configuration file {}", path.string()));
  return parse_config(ss.str(), path.string());
}

}  // namespace qv::agent
