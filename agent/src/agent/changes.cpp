/*
 * Reads the service's change list and writes the request bodies that answer it. parse_feed()
 * judges only the JSON shape and collects bad elements beside the good ones, so one of them does
 * not stop the list. check_action() then judges the values of a single action and yields the typed
 * form. ids_per_body() tells how many leading ids to hand to confirm_body() at a time.
 */
#include "agent/changes.hpp"

#include "agent/input.hpp"
#include "core/json_text.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include <iterator>

namespace qv::agent {

result<Feed> parse_feed(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body.data(), body.size());
  simdjson::dom::element doc;
  if (auto e = parser.parse(padded).get(doc); e) {
    return Error(ErrorKind::parse, fmt::format("the change list is not JSON: {}", simdjson::error_message(e)));
  }
  simdjson::dom::array arr;
  if (doc.get_array().get(arr)) return Error(ErrorKind::parse, "the change list is not a JSON array");

  Feed feed;
  std::size_t index = 0;
  for (simdjson::dom::element el : arr) {
    simdjson::dom::object obj;
    std::int64_t id = 0;
    // get() returns an error code, so a true condition means failure here and in the tests below.
    if (el.get_object().get(obj)) {
      feed.problems.push_back({index, "not a JSON object"});
    } else if (obj["id"].get_int64().get(id)) {
      feed.problems.push_back({index, "no integer \"id\""});
    } else {
      FeedAction a;
      a.id = id;
      std::string_view v;
      // The view points into the parser's own memory, which ends with this function, so the text
      // is copied into the action.
      if (!obj["action"].get_string().get(v)) a.action = v;
      if (!obj["ip"].get_string().get(v)) a.ip = v;
      if (!obj["jail"].get_string().get(v)) a.jail = v;
      simdjson::dom::element expire;
      if (!obj["expire_time"].get(expire) && !expire.is_null()) {
        // Anything but text is kept as text that cannot be read, so checking refuses it.
        a.expire_time = expire.get_string().get(v) ? std::string("\x01") : std::string(v);
      }
      feed.actions.push_back(std::move(a));
    }
    // Counts refused elements too, so a problem's index is its position in the array received.
    ++index;
  }
  return feed;
}

result<CheckedAction> check_action(const FeedAction& a) {
  CheckedAction c;
  c.id = a.id;
  if (a.action == "ban") {
    c.kind = ActionKind::ban;
  } else if (a.action == "unban") {
    c.kind = ActionKind::unban;
  } else {
    return Error(ErrorKind::parse, fmt::format("unknown action {}", quote_for_log(a.action)));
  }
  if (!valid_jail(a.jail)) return Error(ErrorKind::parse, fmt::format("jail {} is not a valid jail name", quote_for_log(a.jail)));
  c.jail = a.jail;
  auto ip = canonical_ip(a.ip);
  if (!ip) return ip.error();
  c.ip = *ip;
  // No expire_time leaves the end unset, which means a ban without end; unreadable text is an
  // error and not a ban without end.
  if (a.expire_time) {
    auto t = parse_rfc3339(*a.expire_time);
    if (!t) return Error(ErrorKind::parse, fmt::format("expire_time {} is not a date-time", quote_for_log(*a.expire_time)));
    c.expire_time = *t;
  }
  return c;
}

std::string changes_body(const AgentVersion& version, std::span<const std::int64_t> confirm) {
  std::string out = "{\"version\":";
  append_version_json(out, version);
  if (!confirm.empty()) {
    out += ",\"confirm\":[";
    for (std::size_t i = 0; i < confirm.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{}", i ? "," : "", confirm[i]);
    out += "]";
  }
  out += "}";
  return out;
}

std::size_t ids_per_body(std::span<const std::int64_t> ids, std::size_t max_bytes) {
  std::size_t bytes = 64;  // {"ids":[],"version":{...}}
  std::size_t n = 0;
  for (; n < ids.size(); ++n) {
    std::size_t text = fmt::formatted_size("{},", ids[n]);
    // The first id is taken whatever its size, so a caller looping over the rest always advances.
    // With max_bytes 80 and ids of seven digits, 64 + 8 + 8 = 80 fits and a third would make 88,
    // so the result is 2.
    if (n > 0 && bytes + text > max_bytes) break;
    bytes += text;
  }
  return n;
}

std::string confirm_body(std::span<const std::int64_t> ids, const AgentVersion& version) {
  std::string out = "{\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    append_json_int64(out, ids[i]);
  }
  out += "],\"version\":";
  append_version_json(out, version);
  out += "}";
  return out;
}

}  // namespace qv::agent
