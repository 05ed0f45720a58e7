/*
 * Reads the one setting default.databases.ban_db.url straight from a TOML file at a given path. No
 * other profile, APP_ variable or built-in default takes part, so the key must be in that file.
 * read_sweep_url loads and parses the text, then walks down table by table, and each failure comes
 * back as a config error naming the file.
 */
#include "config/sweep_url.hpp"

#include <simdjson.h>
#include <toml++/toml.h>

#include <fstream>
#include <sstream>

namespace qv::config {
namespace {

// Gives the type without the value, so file contents stay out of the messages.
std::string type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    default: return "a date or time";
  }
}

// Needs a node of the parsed document itself, since a toml++ copy loses its position.
std::string at(const toml::node& n) {
  const auto& b = n.source().begin;
  return " at line " + std::to_string(b.line) + " column " + std::to_string(b.column);
}

}  // namespace

result<std::string> read_sweep_url(const std::string& config_path) {
  const std::string quoted = "`" + config_path + "`";
  auto unreadable = [&] { return Error(ErrorKind::config, "Could not read config file " + quoted); };
  auto invalid = [&](const std::string& why) {
    return Error(ErrorKind::config, "Unable to load data from config file " + quoted + " " + why);
  };

  std::ifstream in(config_path, std::ios::binary);
  if (!in) return unreadable();
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return unreadable();
  std::string text = std::move(buf).str();
  // Text that is not UTF-8 is reported like a file that cannot be opened, before the parser sees
  // it.
  if (!simdjson::validate_utf8(text.data(), text.size())) return unreadable();

  toml::table doc;
  try {
    doc = toml::parse(text, config_path);
  } catch (const toml::parse_error& e) {
    return invalid(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) +
                   " column " + std::to_string(e.source().begin.column));
  }

  // default -> databases -> ban_db -> url; each required, each of its type.
  const toml::table* table = &doc;
  std::string path;
  for (const char* key : {"default", "databases", "ban_db"}) {
    // Grows with each step, so an error names the level that failed, such as `default.databases`.
    path += path.empty() ? key : std::string(".") + key;
    const toml::node* n = table->get(key);
    if (n == nullptr) return invalid("missing field `" + path + "`");
    if (!n->is_table()) return invalid("invalid type for `" + path + "`: expected a table, found " + type_name(*n) + at(*n));
    table = n->as_table();
  }
  const toml::node* url = table->get("url");
  if (url == nullptr) return invalid("missing field `default.databases.ban_db.url`");
  if (!url->is_string()) {
    return invalid("invalid type for `default.databases.ban_db.url`: expected a string, found " + type_name(*url) +
                   at(*url));
  }
  return std::string(url->as_string()->get());
}

}  // namespace qv::config
