#pragma once
// The commands of quorvane-admin. Each writes its table or JSON document to standard
// output and returns the exit status (1 after one ERROR line on standard error).

#include "admin/cli.hpp"
#include "admin/database_url.hpp"
#include "pg/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace qv::pg {
class Connection;
}

namespace qv::admin {

using boost::asio::awaitable;

struct Context {
  pg::Connection& conn;
  const Invocation& inv;
  std::string operator_name;  // login@host, recorded with central decisions
  DatabaseUrl database;
};

// One ERROR line "<what>: <the database's message>"; returns 1.
int fail_db(std::string_view what, const pg::Error& e);

awaitable<int> agents_list(Context& ctx);
awaitable<int> agents_remove(Context& ctx);
awaitable<int> agents_prune(Context& ctx);
awaitable<int> status(Context& ctx);

awaitable<int> bans_list(Context& ctx);
awaitable<int> bans_show(Context& ctx);
awaitable<int> ban(Context& ctx);
awaitable<int> unban(Context& ctx);
awaitable<int> export_bans(Context& ctx);

awaitable<int> allow_add(Context& ctx);
awaitable<int> allow_remove(Context& ctx);
awaitable<int> allow_list(Context& ctx);
awaitable<int> policy_show(Context& ctx);
awaitable<int> policy_set(Context& ctx);
awaitable<int> history_prune(Context& ctx);

awaitable<int> import(Context& ctx);

}  // namespace qv::admin
