/*
 * Builds one settings table from a TOML file and the APP_ variables, then reads checked records
 * out of it. collect finds and parses the file, merges its profile tables and then the variables,
 * and notes beside the table where each leaf value came from. read_runtime, read_server and
 * read_pool look at the result through a Reader, which supplies the default for an absent key and
 * uses those notes to name the source in an error. The first bad value ends a read.
 * environment_database_url works on the environment map alone, without a Figment.
 */
#include "config/config.hpp"

#include <charconv>
#include <toml++/toml.h>
#include <simdjson.h>

#include <arpa/inet.h>
#include <sched.h>
#include <csignal>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qv::config {
namespace fs = std::filesystem;

namespace {

using Origins = std::map<std::string, std::string>;

// An empty prefix marks the top level: "port" stays "port", while "json" under "limits" becomes
// "limits.json". The origin map and the error texts both build their keys here, so lookups match
// what was recorded.
std::string join_key(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

Error config_error(std::string text) { return Error(ErrorKind::config, std::move(text)); }

// Drops the origins recorded for `key` and everything beneath it.
void forget(Origins& origins, const std::string& key) {
  auto it = origins.lower_bound(key);
  // The test for a dot after the prefix tells children from siblings: "limits.json" counts as
  // beneath "limits", "limits2" does not.
  while (it != origins.end() &&
         (it->first == key || (it->first.size() > key.size() && it->first.compare(0, key.size(), key) == 0 &&
                               it->first[key.size()] == '.'))) {
    it = origins.erase(it);
  }
}

// Only leaves get an entry. Tables are walked down to their values, an array counts as one value,
// and an empty table leaves no entry at all.
void record(Origins& origins, const std::string& key, const toml::node& node, const std::string& source) {
  if (auto* t = node.as_table()) {
    for (auto&& [k, v] : *t) record(origins, join_key(key, k.str()), v, source);
    return;
  }
  std::string where = source;
  const auto& region = node.source();
  if (region.begin.line != 0 && source.find("environment variable") != 0) {
    where += ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column);
  }
  origins[key] = where;
}

// Merges `from` into `into` key by key (tables recursively), recording where values came from.
void merge(toml::table& into, const toml::table& from, const std::string& prefix, Origins& origins,
           const std::string& source) {
  for (auto&& [k, v] : from) {
    std::string key = join_key(prefix, k.str());
    auto* existing = into.get(k.str());
    // Two tables are merged rather than replaced, so if [default.limits] sets json and
    // [release.limits] sets form, both survive. Any other pairing, arrays included, replaces the
    // old value whole.
    if (existing != nullptr && existing->is_table() && v.is_table()) {
      merge(*existing->as_table(), *v.as_table(), key, origins, source);
      continue;
    }
    // The old origins go first: when a plain value replaces a table, entries for the table's
    // former children would otherwise remain and name a source for keys that no longer exist.
    forget(origins, key);
    into.insert_or_assign(k.str(), v);
    // Reads the position from `v`, the node of the source table, because toml++ does not carry
    // source positions over to the copy just inserted.
    record(origins, key, v, source);
  }
}

// An absolute name is tested as it stands, a relative one in `cwd` and then in each parent. The
// error_code overloads make a directory that cannot be examined count as "not there" instead of
// throwing.
std::optional<fs::path> find_file(const std::string& name, const fs::path& cwd) {
  fs::path p(name);
  std::error_code ec;
  if (p.is_absolute()) {
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
  }
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    fs::path candidate = dir / p;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    // The parent of the root is the root itself, and a relative `cwd` shrinks to an empty path;
    // either one ends the walk, which would otherwise loop forever. The test comes after the
    // lookup, so the last directory is still searched.
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return std::nullopt;
}

result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return config_error("cannot read configuration file " + path.string());
  std::ostringstream buf;
  // An empty file inserts nothing and sets failbit on `buf`, not on `in`, so it yields empty text
  // and later an empty table, not an error.
  buf << in.rdbuf();
  if (in.bad()) return config_error("cannot read configuration file " + path.string());
  std::string text = std::move(buf).str();
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return config_error("configuration file " + path.string() + " is not valid UTF-8");
  }
  return text;
}

std::string parse_error_text(const toml::parse_error& e, const std::string& source) {
  std::string where = source;
  if (e.source().begin.line != 0) {
    where += ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column);
  }
  return where + ": " + std::string(e.description());
}

// An APP_ value read as a TOML value; text that is no TOML value is taken as bare text.
result<toml::table> env_value(const std::string& var, const std::string& key, const std::string& value) {
  // The value is pasted into a one-line document below, where a line break could end the value and
  // start further keys.
  if (value.find_first_of("\r\n") != std::string::npos) {
    return config_error("environment variable " + var + " contains a line break");
  }
  toml::table out;
  try {
    // `8000` becomes an integer, `{json=1}` a table and `"8000"` in quotes text. `abc` and an
    // empty value fail to parse and end up as bare text. A TOML comment after a valid value is
    // dropped: `5 # five` gives 5.
    toml::table doc = toml::parse("v = " + value, "environment variable " + var);
    if (doc.size() == 1 && doc.contains("v")) {
      out.insert_or_assign(key, *doc.get("v"));
      return out;
    }
  } catch (const toml::parse_error&) {
    // Not a TOML value: bare text.
  }
  out.insert_or_assign(key, value);
  return out;
}

// Text and numbers are shown with their value, so this must not be given a node whose text may
// hold a password; environment_database_url wraps it for that reason.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "text \"" + std::string(node.as_string()->get()) + "\"";
    case toml::node_type::integer: return "the integer " + std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: {
      std::ostringstream s;
      s << node.as_floating_point()->get();
      return "the number " + s.str();
    }
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// Typed access to one table of the merged configuration, with error texts that name the
// key and the source of its value.
class Reader {
 public:
  // Keeps plain pointers to the table and the Figment, so a Reader must not outlive the Figment it
  // was made from. A null table stands for an absent one: find then returns null and the typed
  // reads give their fallbacks.
  Reader(const toml::table* table, const Figment& figment, std::string prefix)
      : table_(table), figment_(&figment), prefix_(std::move(prefix)) {}

  const toml::node* find(std::string_view key) const {
    return table_ == nullptr ? nullptr : table_->get(key);
  }

  std::string name(std::string_view key) const { return join_key(prefix_, key); }

  // For a value of the wrong type or out of range; the text ends with what was found. `invalid` is
  // for a value that was read but is not acceptable, where the caller words the reason.
  Error wrong(std::string_view key, const toml::node& node, std::string_view expected) const {
    return config_error("configuration key `" + name(key) + "` (from " + figment_->origin(name(key)) +
                        "): expected " + std::string(expected) + ", found " + describe(node));
  }

  Error invalid(std::string_view key, std::string_view what) const {
    return config_error("configuration key `" + name(key) + "` (from " + figment_->origin(name(key)) +
                        "): " + std::string(what));
  }

  // The range is checked on configured values only; `fallback` is returned as it is, so callers
  // must pass one that fits. A float such as 8000.0 is refused, not converted.
  result<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max,
                               std::int64_t fallback) const {
    const toml::node* n = find(key);
    if (n == nullptr) return fallback;
    auto expected = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
    if (!n->is_integer()) return wrong(key, *n, expected);
    std::int64_t v = n->as_integer()->get();
    if (v < min || v > max) return wrong(key, *n, expected);
    return v;
  }

  result<std::uint32_t> u32(std::string_view key, std::uint32_t fallback, std::uint32_t min = 0) const {
    // The upper bound makes the cast below lossless, and a `min` of at least 0 keeps negative
    // numbers out.
    auto v = integer(key, min, UINT32_MAX, fallback);
    if (!v) return v.error();
    return static_cast<std::uint32_t>(*v);
  }

  result<bool> boolean(std::string_view key, bool fallback) const {
    const toml::node* n = find(key);
    if (n == nullptr) return fallback;
    if (!n->is_boolean()) return wrong(key, *n, "true or false");
    return n->as_boolean()->get();
  }

  result<std::string> text(std::string_view key, std::string fallback) const {
    const toml::node* n = find(key);
    if (n == nullptr) return fallback;
    // No conversion from other types: APP_TEMP_DIR=123 arrives as an integer and is refused here,
    // while APP_TEMP_DIR="123", with the quotes in the value, is text.
    if (!n->is_string()) return wrong(key, *n, "text");
    return std::string(n->as_string()->get());
  }

  // Non-empty text, or false for "none".
  result<std::optional<std::string>> text_or_false(std::string_view key,
                                                   std::optional<std::string> fallback) const {
    const toml::node* n = find(key);
    if (n == nullptr) return fallback;
    // `false` gives an empty optional, which differs from an absent key: that gives the fallback.
    // `true` and empty text are errors.
    if (n->is_boolean() && !n->as_boolean()->get()) return std::optional<std::string>();
    if (!n->is_string() || n->as_string()->get().empty()) return wrong(key, *n, "non-empty text or false");
    return std::optional<std::string>(n->as_string()->get());
  }

  // A configured list replaces the fallback and does not add to it, so an empty list gives an
  // empty result. One item that is not text refuses the whole list.
  result<std::vector<std::string>> text_list(std::string_view key, std::vector<std::string> fallback) const {
    const toml::node* n = find(key);
    if (n == nullptr) return fallback;
    if (!n->is_array()) return wrong(key, *n, "a list of text");
    std::vector<std::string> out;
    for (auto&& item : *n->as_array()) {
      if (!item.is_string()) return wrong(key, *n, "a list of text");
      out.emplace_back(item.as_string()->get());
    }
    return out;
  }

  // A missing table is no error: the Reader returned for it has no table but keeps the full key
  // prefix, so nested defaults and error texts work as usual.
  result<Reader> table(std::string_view key) const {
    const toml::node* n = find(key);
    if (n == nullptr) return Reader(nullptr, *figment_, name(key));
    if (!n->is_table()) return wrong(key, *n, "a table");
    return Reader(n->as_table(), *figment_, name(key));
  }

  // Null when the table is absent; for callers that walk all keys instead of asking for known
  // ones.
  const toml::table* raw() const { return table_; }

 private:
  const toml::table* table_;
  const Figment* figment_;
  std::string prefix_;
};

}  // namespace

// ---------------------------------------------------------------------------------------

struct Figment::Impl {
  // `merged` and `origins` must change together, as merge does: the table's copied nodes no longer
  // know their place in the file, and only the dotted keys in `origins` do.
  toml::table merged;
  Origins origins;
  std::string profile;
  std::optional<fs::path> file;
};

// The special members are defined here, where Impl is complete, because the unique_ptr in the
// header cannot destroy an incomplete type. A moved-from Figment has no Impl, so its accessors
// must not be called.
Figment::Figment() : impl_(std::make_unique<Impl>()) {}
Figment::Figment(Figment&&) noexcept = default;
Figment& Figment::operator=(Figment&&) noexcept = default;
Figment::~Figment() = default;

const toml::table& Figment::merged() const { return impl_->merged; }
const std::string& Figment::profile() const { return impl_->profile; }
const std::optional<fs::path>& Figment::file() const { return impl_->file; }

std::string Figment::origin(const std::string& key) const {
  const auto& origins = impl_->origins;
  auto it = origins.find(key);
  if (it != origins.end()) return it->second;
  // A table's origin: the first recorded value beneath it.
  it = origins.lower_bound(key + ".");
  if (it != origins.end() && it->first.compare(0, key.size() + 1, key + ".") == 0) return it->second;
  return "built-in default";
}

result<Figment> Figment::collect(const Environment& env, const fs::path& cwd) {
  Figment f;
  auto& impl = *f.impl_;
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  impl.profile = get("APP_PROFILE").value_or("release");
  std::string name = get("APP_CONFIG").value_or("App.toml");
  // An empty APP_CONFIG turns the file off. A name that is not found leaves `file` empty too, and
  // collection goes on with the variables alone.
  impl.file = name.empty() ? std::nullopt : find_file(name, cwd);

  if (impl.file) {
    auto text = read_text(*impl.file);
    if (!text) return text.error();
    std::string source = impl.file->string();
    toml::table doc;
    try {
      doc = toml::parse(*text, source);
    } catch (const toml::parse_error& e) {
      return config_error("configuration file " + parse_error_text(e, source));
    }
    // Checks the whole file, including profiles that are not selected, so that a setting written
    // outside a profile table is reported instead of being silently ignored.
    for (auto&& [k, v] : doc) {
      if (!v.is_table()) {
        return config_error("configuration file " + source + ":" + std::to_string(v.source().begin.line) +
                            ": top-level key `" + std::string(k.str()) +
                            "` is not a profile table (put settings under [default], [" + impl.profile +
                            "] or [global])");
      }
    }
    // Later tables win: with port 1 in default, 2 in the profile and 3 in global, the result is 3.
    // A profile without a table adds nothing, and one named "default" or "global" is merged twice
    // in a row with the same result.
    for (std::string_view profile : {std::string_view("default"), std::string_view(impl.profile),
                                     std::string_view("global")}) {
      if (auto* t = doc.get_as<toml::table>(profile)) merge(impl.merged, *t, "", impl.origins, source);
    }
  }

  // Runs after the file so that variables override it, [global] included. The map is sorted by
  // name, so if two names differ only in case, the later in byte order is merged last.
  for (const auto& [var, value] : env) {
    if (var.size() <= 4 || var.compare(0, 4, "APP_") != 0) continue;
    // These two choose the file and the profile and are not settings themselves.
    if (var == "APP_PROFILE" || var == "APP_CONFIG") continue;
    // Underscores stay part of the name: APP_ADMIN_ADDRESS sets `admin_address`. A nested key
    // needs an inline table: APP_LIMITS={json=2097152} changes limits.json and keeps the file's
    // other limits.
    std::string key = var.substr(4);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto one = env_value(var, key, value);
    if (!one) return one.error();
    merge(impl.merged, *one, "", impl.origins, "environment variable " + var);
  }
  return f;
}

// ---------------------------------------------------------------------------------------

Environment process_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value may contain more of them. Entries without one are
    // skipped, and emplace keeps the first of two equal names.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::uint32_t available_cpus() {
  cpu_set_t set;
  // The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
  // has. hardware_concurrency is the second choice and may return 0, so the result is raised to at
  // least 1, as the `workers` default requires.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::optional<result<std::string>> environment_database_url(const Environment& env) {
  auto it = env.find("APP_DATABASES");
  if (it == env.end()) return std::nullopt;
  // Fails only for a line break. A bare URL comes back as text, is no table, and is refused below
  // with just the word "text" in the message.
  auto one = env_value(it->first, "databases", it->second);
  if (!one) return result<std::string>(one.error());
  // Only the kind of a value is shown: text here may be a URL with its password.
  auto kind = [](const toml::node& n) { return n.is_string() ? std::string("text") : describe(n); };
  const toml::node* databases = one->get("databases");
  if (databases == nullptr || !databases->is_table()) {
    return result<std::string>(config_error("environment variable APP_DATABASES: expected an inline table such as "
                                            "{ban_db={url=\"postgresql://...\"}}, found " +
                                            (databases ? kind(*databases) : std::string("nothing"))));
  }
  const toml::node* pool = databases->as_table()->get("ban_db");
  if (pool == nullptr) return std::nullopt;
  if (!pool->is_table()) {
    return result<std::string>(
        config_error("environment variable APP_DATABASES: `ban_db` must be a table, found " + kind(*pool)));
  }
  const toml::node* url = pool->as_table()->get("url");
  if (url == nullptr) return std::nullopt;
  if (!url->is_string()) {
    // describe can be used directly here, since a `url` that is text does not reach this line.
    return result<std::string>(
        config_error("environment variable APP_DATABASES: `ban_db.url` must be text, found " + describe(*url)));
  }
  return result<std::string>(std::string(url->as_string()->get()));
}

std::uint64_t Limits::json() const {
  auto it = sizes.find("json");
  return it == sizes.end() ? (1u << 20) : it->second;
}

// Takes a number, optional spaces and a unit in any letter case. "1.5 MB" gives 1.5 x 1000000 =
// 1500000 and "1.5 KiB" gives 1536. A part of a byte is rounded up, so "0.5" is 1.
result<std::uint64_t> parse_size(std::string_view text) {
  // Appended rather than "`" + std::string(text): g++ 12 at -O3 reports a false -Wrestrict there.
  auto bad = [&] {
    return config_error(std::string("`").append(text).append(
        "` is not a size (bytes, or a number with a unit such as kB, KiB, MB, MiB)"));
  };
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t start = i;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  std::string number(text.substr(start, i - start));
  // Refuses a missing number, which covers "-1" as well, and forms such as ".5", "5." and "1.2.3".
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      std::count(number.begin(), number.end(), '.') > 1) {
    return bad();
  }
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit;
  for (; i < text.size(); ++i) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  while (!unit.empty() && unit.back() == ' ') unit.pop_back();
  static const std::pair<const char*, double> units[] = {
      {"", 1},          {"b", 1},
      {"kb", 1e3},      {"kib", 1024.0},
      {"mb", 1e6},      {"mib", 1048576.0},
      {"gb", 1e9},      {"gib", 1073741824.0},
      {"tb", 1e12},     {"tib", 1099511627776.0},
      {"pb", 1e15},     {"pib", 1125899906842624.0},
  };
  for (const auto& [name, factor] : units) {
    if (unit != name) continue;
    double value = std::strtod(number.c_str(), nullptr) * factor;
    // The bound is 2^64: converting a larger double to uint64_t is undefined. The arithmetic is in
    // double, so byte counts above 2^53 may be rounded.
    if (!std::isfinite(value) || value >= 18446744073709551616.0) return bad();
    return static_cast<std::uint64_t>(std::ceil(value));
  }
  return bad();
}

// Matches exactly, in lower case and without a prefix: "term" is known, "TERM" and "sigterm" are
// not.
std::optional<int> signal_number(std::string_view name) {
  static const std::pair<const char*, int> table[] = {
      {"alrm", SIGALRM}, {"chld", SIGCHLD}, {"hup", SIGHUP},   {"int", SIGINT},   {"io", SIGIO},
      {"pipe", SIGPIPE}, {"quit", SIGQUIT}, {"term", SIGTERM}, {"usr1", SIGUSR1}, {"usr2", SIGUSR2},
  };
  for (const auto& [n, sig] : table) {
    if (name == n) return sig;
  }
  return std::nullopt;
}

result<RuntimeConfig> read_runtime(const Figment& figment) {
  Reader top(&figment.merged(), figment, "");
  auto workers = top.u32("workers", available_cpus(), 1);
  if (!workers) return workers.error();
  auto max_blocking = top.u32("max_blocking", 512, 1);
  if (!max_blocking) return max_blocking.error();
  auto shutdown = top.table("shutdown");
  if (!shutdown) return shutdown.error();
  auto force = shutdown->boolean("force", true);
  if (!force) return force.error();
  return RuntimeConfig{*workers, *max_blocking, *force};
}

result<ServerConfig> read_server(const Figment& figment) {
  Reader top(&figment.merged(), figment, "");
  ServerConfig c;
// Declares `var` as the result, to be read as `*var`, or leaves the enclosing function with its
// error. It expands to several statements, so it needs a block of its own under an `if`. read_pool
// uses it too.
#define QV_TRY(var, expr)           \
  auto var = (expr);                \
  if (!var) return var.error()

  QV_TRY(address, top.text("address", "127.0.0.1"));
  {
    unsigned char buf[16];
    // inet_pton serves only as a check, with room for the 16 bytes of an IPv6 address; the text
    // itself is kept. Host names such as "localhost" are refused.
    if (::inet_pton(AF_INET, address->c_str(), buf) != 1 && ::inet_pton(AF_INET6, address->c_str(), buf) != 1) {
      return top.invalid("address", "`" + *address + "` is not an IPv4 or IPv6 address");
    }
  }
  c.address = *address;
  QV_TRY(port, top.integer("port", 0, 65535, 8000));
  c.port = static_cast<std::uint16_t>(*port);
  // Shares the defaults and checks of read_runtime, so both readers give the same workers,
  // max_blocking and force for one Figment.
  QV_TRY(runtime, read_runtime(figment));
  c.workers = runtime->workers;
  c.max_blocking = runtime->max_blocking;
  QV_TRY(ident, top.text_or_false("ident", std::string("quorvane")));
  c.ident = *ident;
  QV_TRY(ip_header, top.text_or_false("ip_header", std::string("X-Real-IP")));
  c.ip_header = *ip_header;

  // The defaults go in first and configured entries overwrite them by name, so limits that are not
  // mentioned keep their default. Other names are accepted and stored as well.
  c.limits.sizes = {{"form", 32u << 10},   {"data-form", 2u << 20}, {"file", 1u << 20}, {"string", 8u << 10},
                    {"bytes", 8u << 10},   {"json", 1u << 20},      {"msgpack", 1u << 20}};
  QV_TRY(limits, top.table("limits"));
  if (const toml::table* t = limits->raw()) {
    for (auto&& [k, v] : *t) {
      std::string key(k.str());
      if (v.is_integer()) {
        // Must come before the cast, which would turn -1 into the largest possible limit.
        if (v.as_integer()->get() < 0) return limits->wrong(key, v, "a size (bytes, or text with a unit)");
        c.limits.sizes[key] = static_cast<std::uint64_t>(v.as_integer()->get());
      } else if (v.is_string()) {
        auto size = parse_size(v.as_string()->get());
        if (!size) return limits->invalid(key, size.error().text());
        c.limits.sizes[key] = *size;
      } else {
        return limits->wrong(key, v, "a size (bytes, or text with a unit)");
      }
    }
  }

  std::error_code ec;
  // With an error code set, for instance when TMPDIR names no directory, the default becomes /tmp.
  fs::path tmp = fs::temp_directory_path(ec);
  QV_TRY(temp_dir, top.text("temp_dir", ec ? std::string("/tmp") : tmp.string()));
  c.temp_dir = *temp_dir;
  QV_TRY(keep_alive, top.u32("keep_alive", 5));
  c.keep_alive = *keep_alive;

  QV_TRY(shutdown, top.table("shutdown"));
  QV_TRY(ctrlc, shutdown->boolean("ctrlc", true));
  c.shutdown.ctrlc = *ctrlc;
  QV_TRY(signals, shutdown->text_list("signals", {"term"}));
  // Names become numbers in the order given, repeats included; an empty list leaves no signals.
  for (const auto& name : *signals) {
    auto sig = signal_number(name);
    if (!sig) {
      return shutdown->invalid("signals", "unknown signal `" + name +
                                              "` (known: alrm, chld, hup, int, io, pipe, quit, term, usr1, usr2)");
    }
    c.shutdown.signals.push_back(*sig);
  }
  QV_TRY(grace, shutdown->u32("grace", 2));
  c.shutdown.grace = *grace;
  QV_TRY(mercy, shutdown->u32("mercy", 3));
  c.shutdown.mercy = *mercy;
  c.shutdown.force = runtime->force;

  QV_TRY(log_level, top.text("log_level", "critical"));
  if (*log_level == "off") c.log_level = FrameworkLogLevel::off;
  else if (*log_level == "debug") c.log_level = FrameworkLogLevel::debug;
  else if (*log_level == "normal") c.log_level = FrameworkLogLevel::normal;
  else if (*log_level == "critical") c.log_level = FrameworkLogLevel::critical;
  else return top.invalid("log_level", "expected one of off, debug, normal, critical, found `" + *log_level + "`");
  QV_TRY(cli_colors, top.boolean("cli_colors", true));
  c.cli_colors = *cli_colors;

  // A configured list replaces both loopback networks, so they must be listed again if they are
  // still wanted.
  QV_TRY(proxies, top.text_list("trusted_proxies", {"127.0.0.0/8", "::1/128"}));
  for (const auto& text : *proxies) {
    auto net = IpNetwork::parse(text);
    if (!net) return top.invalid("trusted_proxies", "`" + text + "` is not an IP network");
    c.trusted_proxies.push_back(*net);
  }

  QV_TRY(changes, top.table("changes"));
  QV_TRY(max_wait, changes->u32("max_wait", 60));
  // The upper bounds of this table are checked after the read to give a message with the unit; 0
  // passes each of them.
  if (*max_wait > 3600) return changes->invalid("max_wait", "must be at most 3600 seconds");
  c.changes.max_wait = *max_wait;
  QV_TRY(gather, changes->u32("gather_ms", 10));
  if (*gather > 1000) return changes->invalid("gather_ms", "must be at most 1000 milliseconds");
  c.changes.gather_ms = *gather;
  QV_TRY(returning, changes->u32("return_ms", 5));
  if (*returning > 1000) return changes->invalid("return_ms", "must be at most 1000 milliseconds");
  c.changes.return_ms = *returning;
  QV_TRY(admin, top.text("admin_address", "127.0.0.1:9464"));
  // Empty text, as from APP_ADMIN_ADDRESS= with nothing after it, switches the listener off. The
  // reset is needed because the field starts out with a default address.
  if (admin->empty()) {
    c.admin.reset();
  } else {
    auto listen = parse_listen_address(*admin);
    if (!listen) return top.invalid("admin_address", listen.error().text());
    c.admin = *listen;
  }
  QV_TRY(fleet_interval, top.u32("fleet_metrics_interval", 15));
  if (*fleet_interval > 3600) return top.invalid("fleet_metrics_interval", "must be at most 3600 seconds");
  c.fleet_metrics_interval = *fleet_interval;
  return c;
}

result<ListenAddress> parse_listen_address(std::string_view text) {
  auto bad = [&] {
    return config_error("`" + std::string(text) + "` is not an address and port (\"127.0.0.1:9464\", \"[::1]:9464\")");
  };
  // The last colon separates the port: "[::1]:9464" splits into "[::1]" and "9464". An unbracketed
  // "::1:9464" leaves the host "::1", whose colons get it refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return bad();
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 address goes in brackets
  }
  if (!IpNetwork::parse_address(host)) return bad();
  unsigned port = 0;
  // from_chars accepts no sign or space and reports overflow. Comparing `end` refuses trailing
  // characters as in "94x", and the wider type lets 70000 be seen and refused instead of wrapping.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return bad();
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

result<PoolConfig> read_pool(const Figment& figment, std::uint32_t workers) {
  Reader top(&figment.merged(), figment, "");
  QV_TRY(databases, top.table("databases"));
  QV_TRY(pool, databases->table("ban_db"));
  PoolConfig c;
  // Tested by presence because the read below would fall back to empty text. Absent `databases` or
  // `ban_db` tables end up here too, as Readers without a table.
  if (pool->find("url") == nullptr) {
    return config_error("database pool `ban_db`: missing configuration key `databases.ban_db.url`");
  }
  QV_TRY(url, pool->text("url", ""));
  c.url = *url;
  QV_TRY(min_connections, pool->u32("min_connections", 0));
  c.min_connections = *min_connections;
  // Multiplied in 64 bits and capped, so a huge worker count cannot wrap to a small pool; 8
  // workers give 32.
  std::uint64_t default_max = std::min<std::uint64_t>(4ull * workers, UINT32_MAX);
  QV_TRY(max_connections, pool->u32("max_connections", static_cast<std::uint32_t>(default_max), 1));
  c.max_connections = *max_connections;
  // Applies to the derived maximum as well: with 1 worker and no max_connections, a
  // min_connections of 5 exceeds 4 and is refused.
  if (c.min_connections > c.max_connections) {
    return pool->invalid("min_connections", "must not exceed max_connections (" +
                                                std::to_string(c.max_connections) + ")");
  }
  QV_TRY(connect_timeout, pool->u32("connect_timeout", 5));
  c.connect_timeout = *connect_timeout;
  // Read only when present, so that an absent key leaves the optional empty and stays distinct
  // from a configured 0.
  if (pool->find("idle_timeout") != nullptr) {
    QV_TRY(idle, pool->u32("idle_timeout", 0));
    c.idle_timeout = *idle;
  }
  QV_TRY(extensions, pool->text_list("extensions", {}));
  c.extensions = *extensions;
  return c;
#undef QV_TRY
}

}  // namespace qv::config
