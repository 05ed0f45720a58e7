/*
 * Converts a report to and from its queue entry, and builds the request and the log phrase for it.
 * encode_entry and decode_entry are counterparts, so a change to the fields of one needs the same
 * change in the other. decode_entry returns at the first field that fails, so its caller gets a
 * complete Report or an error. report_path and report_body depend on the same kind and must be
 * used together.
 */
#include "agent/report.hpp"

#include "agent/input.hpp"
#include "core/json_text.hpp"

#include <simdjson.h>

#include <fmt/format.h>

namespace qv::agent {

std::string_view to_string(ReportKind kind) { return kind == ReportKind::ban ? "ban" : "unban"; }

std::string encode_entry(const Report& r) {
  std::string out = "{\"kind\":";
  append_json_string(out, to_string(r.kind));
  out += ",\"jail\":";
  append_json_string(out, r.jail);
  out += ",\"ip\":";
  append_json_string(out, r.ip);
  out += ",\"expire_time\":";
  // Writes null instead of leaving the key out, so that decode_entry can tell a ban without end
  // from a damaged entry.
  if (r.expire_time) {
    append_json_string(out, format_rfc3339_utc(*r.expire_time));
  } else {
    out += "null";
  }
  out += ",\"reported_at\":";
  append_json_string(out, format_rfc3339_utc(r.reported_at));
  out += "}\n";
  return out;
}

result<Report> decode_entry(std::string_view text) {
  auto bad = [](std::string_view why) { return Error(ErrorKind::parse, fmt::format("damaged queue entry: {}", why)); };
  // The line feed is the last byte written, so a missing one shows that the entry was cut short.
  if (text.empty() || text.back() != '\n') return bad("not a complete line");
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text.data(), text.size());
  simdjson::dom::element doc;
  if (auto e = parser.parse(padded).get(doc); e) return bad(simdjson::error_message(e));
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return bad("not a JSON object");

  auto text_field = [&](const char* key) -> std::optional<std::string> {
    std::string_view v;
    if (obj[key].get_string().get(v)) return std::nullopt;
    return std::string(v);
  };

  Report r;
  auto kind = text_field("kind");
  // An empty optional equals no text, so a missing kind ends in the last branch.
  if (kind == "ban") {
    r.kind = ReportKind::ban;
  } else if (kind == "unban") {
    r.kind = ReportKind::unban;
  } else {
    return bad("kind is neither ban nor unban");
  }
  auto jail = text_field("jail");
  if (!jail || !valid_jail(*jail)) return bad("invalid jail");
  r.jail = *jail;
  auto ip = text_field("ip");
  if (!ip) return bad("missing ip");
  auto canon = canonical_ip(*ip);
  // An address in another valid spelling is refused too, since Report::ip holds the canonical
  // form.
  if (!canon || *canon != *ip) return bad("invalid ip");
  r.ip = *canon;

  simdjson::dom::element expire;
  if (obj["expire_time"].get(expire)) return bad("missing expire_time");
  if (!expire.is_null()) {
    std::string_view v;
    if (expire.get_string().get(v)) return bad("expire_time is not text");
    auto t = parse_rfc3339(v);
    if (!t) return bad("invalid expire_time");
    if (r.kind == ReportKind::unban) return bad("an unban with an expire_time");
    r.expire_time = *t;
  }
  auto at = text_field("reported_at");
  if (!at) return bad("missing reported_at");
  auto t = parse_rfc3339(*at);
  if (!t) return bad("invalid reported_at");
  r.reported_at = *t;
  return r;
}

std::string_view report_path(ReportKind kind) { return kind == ReportKind::ban ? "/ban-ip" : "/unban-ip"; }

// Unlike the queue entry, the body omits expire_time for a ban without end, and reported_at is not
// sent for either kind.
std::string report_body(const Report& r, const AgentVersion& version) {
  std::string out = "{\"destination_ip\":";
  append_json_string(out, r.ip);
  if (r.kind == ReportKind::ban) {
    out += ",\"jail\":";
    append_json_string(out, r.jail);
    if (r.expire_time) {
      out += ",\"expire_time\":";
      append_json_string(out, format_rfc3339_utc(*r.expire_time));
    }
  }
  out += ",\"version\":";
  append_version_json(out, version);
  out += "}";
  return out;
}

std::string describe(const Report& r) {
  return fmt::format("{} {} in jail {}", to_string(r.kind), r.ip, r.jail);
}

}  // namespace qv::agent
