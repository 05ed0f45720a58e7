#include "server/expire_cron.hpp"

#include "config/config.hpp"
#include "core/redact.hpp"
#include "database/action.hpp"
#include "log/log.hpp"
#include "pg/connection.hpp"
#include "config/sweep_url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <thread>
#include <vector>

namespace qv::server {
namespace {

namespace asio = boost::asio;
constexpr std::string_view target = "quorvane_server::expire_cron";

// The sweep: read the URL, open one connection, lift expired bans in one transaction.
// Returns the exit status; every failure writes exactly one ERROR record.
asio::awaitable<int> run_expiry_job(std::string config_path) {
  auto url = config::read_sweep_url(config_path);
  if (!url) {
    QV_ERROR(target, "{}", url.error().text());
    co_return 1;
  }
  if (has_unencoded_at_in_password(*url)) {
    QV_ERROR(target, "Unable to open database {}, Error {}", redact_connection_string(*url), unencoded_at_error);
    co_return 1;
  }
  // No time limit of the sweep's own: the attempt ends when the network and the server
  // let it end (libpq's connect_timeout in the URL applies).
  auto conn = co_await pg::Connection::open(*url, pg::Clock::time_point::max());
  if (!conn) {
    QV_ERROR(target, "Unable to open database {}, Error {}", redact_connection_string(*url), conn.error().text());
    co_return 1;
  }
  (*conn)->set_query_timeout(std::chrono::hours(24 * 365));
  auto swept = co_await db::sweep_expired_bans(**conn);
  if (!swept) {
    QV_ERROR(target, "Unable to expire bans: {}", swept.error().text());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int run_expiry_command(const std::string& config_path) {
  // A multi-threaded runtime with default settings: one worker per logical CPU.
  std::unique_ptr<asio::io_context> io;
  std::vector<std::thread> threads;
  const unsigned workers = config::available_cpus();
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(workers));
  } catch (const std::exception& e) {
    QV_ERROR("quorvane_server", "failed to start the asynchronous runtime: {}", e.what());
    return 1;
  }
  auto work = asio::make_work_guard(*io);
  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io->run(); });
  } catch (const std::system_error& e) {
    QV_ERROR("quorvane_server", "failed to start the asynchronous runtime: {}", e.what());
    io->stop();
    for (auto& t : threads) t.join();
    return 1;
  }

  std::promise<int> outcome;
  auto status = outcome.get_future();
  // The job's connection belongs to one strand: its waits never run on two threads at once.
  asio::co_spawn(asio::make_strand(*io), run_expiry_job(config_path), [&outcome](std::exception_ptr failure, int code) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        QV_ERROR(target, "Unable to expire bans: {}", e.what());
      }
      code = 1;
    }
    outcome.set_value(code);
  });
  const int code = status.get();
  work.reset();
  io->stop();
  for (auto& t : threads) t.join();
  return code;
}

}  // namespace qv::server
