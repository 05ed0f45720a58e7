#pragma once
// Private state of a Connection (only the pg sources include this).

#include "pg/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <libpq-fe.h>

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace qv::pg {

struct Connection::Impl {
  Impl(const boost::asio::any_io_executor& ex, ConnectionOptions options);
  ~Impl();

  // Makes `socket` the descriptor libpq uses now (libpq may switch sockets while it
  // connects); compared by identity, not by number, since a number can be reused.
  result<void> sync_socket();

  // Waits until the socket is ready or the deadline passes (error::timed_out) or the
  // wait is cancelled (error::operation_aborted).
  boost::asio::awaitable<boost::system::error_code> wait(
      boost::asio::posix::descriptor_base::wait_type type, Clock::time_point deadline);

  // The next result of the pipeline (nullptr at the end of a command's results).
  boost::asio::awaitable<result<PGresult*>> next_result(Clock::time_point deadline);

  boost::asio::awaitable<result<void>> exchange(std::span<Step> steps, Clock::time_point deadline,
                                                bool unnamed);

  // Marks the connection unusable and returns the error to report.
  Error fail(Error e);
  Error fail_wait(const boost::system::error_code& ec);
  Error closed_error() const;

  PGconn* conn = nullptr;
  boost::asio::posix::stream_descriptor socket;
  boost::asio::steady_timer timer;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;

  ConnectionOptions options;
  Stats stats;
  Oid citext = 0;
  bool broken = false;
  bool busy = false;             // an exchange is in flight
  bool in_transaction = false;   // a Transaction object is alive
  std::string broken_reason;

  // Prepared statements: text + '\0' + parameter type OIDs -> statement name.
  std::unordered_map<std::string, std::string> prepared;
  std::uint64_t next_statement = 0;
  std::string key;  // reused lookup buffer

  struct Sent {
    std::size_t step;
    bool prepare;
    const std::string* key;  // cache entry made by this exchange's prepare
  };
  std::vector<Sent> sent;  // reused per exchange
  std::vector<const char*> values;
  std::vector<int> formats;
};

}  // namespace qv::pg
