/*
 * Carries one invocation from its database URL to an exit status. run() finds and checks the URL,
 * then drives the session() coroutine on a single-threaded io_context until no work is left.
 * session() connects, checks the schema version and hands a Context to dispatch(), which picks the
 * command.
 */
#include "admin/run.hpp"

#include "admin/commands.hpp"
#include "admin/database_url.hpp"
#include "admin/output.hpp"
#include "core/redact.hpp"
#include "database/operations.hpp"
#include "pg/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::admin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long one statement may take: long for retention and for an import's batches.
std::chrono::milliseconds query_timeout(Command c) {
  switch (c) {
    case Command::history_prune: return std::chrono::hours(12);
    case Command::import: return 30min;
    default: return 10min;
  }
}

awaitable<int> dispatch(Context& ctx) {
  switch (ctx.inv.command) {
    case Command::agents_list: return agents_list(ctx);
    case Command::agents_remove: return agents_remove(ctx);
    case Command::agents_prune: return agents_prune(ctx);
    case Command::bans_list: return bans_list(ctx);
    case Command::bans_show: return bans_show(ctx);
    case Command::ban: return ban(ctx);
    case Command::unban: return unban(ctx);
    case Command::allow_add: return allow_add(ctx);
    case Command::allow_remove: return allow_remove(ctx);
    case Command::allow_list: return allow_list(ctx);
    case Command::import: return import(ctx);
    case Command::export_bans: return export_bans(ctx);
    case Command::history_prune: return history_prune(ctx);
    case Command::status: return status(ctx);
    case Command::policy_show: return policy_show(ctx);
    case Command::policy_set: return policy_set(ctx);
  }
  // Reached only if the command holds a value outside the enumerators.
  return status(ctx);
}

// `inv` is held by reference and must outlive the coroutine, which run() ensures by blocking in
// io.run(); `url` is moved into the coroutine's own frame.
awaitable<int> session(const Invocation& inv, DatabaseUrl url) {
  const std::string shown = redact_connection_string(url.url);
  pg::ConnectionOptions options;
  options.query_timeout = query_timeout(inv.command);
  // The 30 seconds bound the opening alone; the statement limit is set separately in the options.
  auto conn = co_await pg::Connection::open(url.url, pg::Clock::now() + 30s, options);
  if (!conn) {
    co_return fail("Unable to open database " + shown + " (from " + url.source + "), Error " + conn.error().text());
  }
  auto version = co_await db::schema_version(**conn);
  if (!version) co_return fail_db("cannot read the schema version of " + shown, version.error());
  // Only an older schema is refused; a newer one is accepted.
  if (*version < db::required_schema_version) {
    co_return fail("the database " + shown + " has schema version " + std::to_string(*version) +
                   "; quorvane-admin needs version " + std::to_string(db::required_schema_version) +
                   " (apply the files of schema/ in order)");
  }
  // The URL is moved only now because the messages above still read its source. The Context refers
  // to the connection and `inv`, which both stay alive until dispatch() has finished.
  Context ctx{**conn, inv, operator_name(), std::move(url)};
  co_return co_await dispatch(ctx);
}

}  // namespace

std::string operator_name() {
  std::string login;
  const char* sudo_user = std::getenv("SUDO_USER");
  // SUDO_USER counts only when the effective user is root, so setting it as another user does not
  // change the recorded name. Without a password database entry the name becomes, for example,
  // "uid 1000".
  if (::geteuid() == 0 && sudo_user != nullptr && *sudo_user != '\0') {
    login = sudo_user;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    login = pw->pw_name;
  } else {
    login = "uid " + std::to_string(::geteuid());
  }
  // Zero-filled and passed one byte short, so a truncated host name still ends in a NUL.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown");
  return login + "@" + host;
}

int run(const Invocation& inv) {
  auto url = find_database_url(inv.database_url, config::process_environment(), inv.config_path);
  if (!url) return fail(url.error().text());
  // Stops before any connection attempt; the message shows the URL only in redacted form.
  if (has_unencoded_at_in_password(url->url)) {
    return fail("Unable to open database " + redact_connection_string(url->url) + " (from " + url->source +
                "), Error " + std::string(unencoded_at_error));
  }
  asio::io_context io(1);
  // Stays 1 unless the completion handler runs.
  int exit_status = 1;
  // The handler may capture exit_status by reference because io.run() returns before it leaves
  // scope. After an exception `code` is only a default 0, so fail() has to replace it with 1.
  asio::co_spawn(io, session(inv, std::move(*url)), [&](std::exception_ptr failure, int code) {
    exit_status = code;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        exit_status = fail(std::string("internal error: ") + e.what());
      }
    }
  });
  io.run();
  std::fflush(stdout);
  return exit_status;
}

}  // namespace qv::admin
