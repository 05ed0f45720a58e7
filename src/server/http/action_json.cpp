/*
 * Builds the array by appending to one string reserved up front, with every text field passed
 * through the JSON string helper.
 */
#include "server/http/action_json.hpp"

#include "core/json_text.hpp"

namespace qv::server {

std::string actions_to_json(const std::vector<db::Action>& actions) {
  std::string out;
  std::size_t size = 2;
  // Keys, punctuation, quotes and a comma take 38 of the 48, leaving 10 for the id; longer ids or
  // escapes merely make the string grow.
  for (const auto& a : actions) size += 48 + a.action.size() + a.ip.size() + a.jail.size();
  out.reserve(size);
  out += '[';
  bool first = true;
  for (const auto& a : actions) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    append_json_int64(out, a.id);
    out += ",\"action\":";
    append_json_string(out, a.action);
    out += ",\"ip\":";
    append_json_string(out, a.ip);
    out += ",\"jail\":";
    append_json_string(out, a.jail);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace qv::server
