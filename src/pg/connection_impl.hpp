#pragma once
// Private state of a Connection (only the pg sources include this).

#include "core/watchdog.hpp"
#include "pg/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <libpq-fe.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::pg {

struct Connection::Impl {
  Impl(const boost::asio::any_io_executor& ex, ConnectionOptions options);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Makes `socket` the descriptor libpq uses now (libpq may switch sockets while it
  // connects); compared by identity, not by number, since a number can be reused.
  result<void> sync_socket();
  // Registers the socket with the event loop anew, for input only. A wait for
  // writability leaves the descriptor registered for it for good, and the loop is then
  // woken for nothing each time the server takes in what was sent, and again after each
  // new wait for input: once the connection is made, and after a call that had to wait
  // to send, the registration goes back to input alone.
  result<void> register_for_input();

  // Waiting for the socket, which stays registered with the event loop for the
  // connection's life: libpq reads only once the loop has seen input, so no read finds
  // nothing. Outcome: the error code, with a passed deadline as error::timed_out.
  // Waiting for input awaits the connection's one pending input wait (see ReadWatch).
  boost::asio::awaitable<boost::system::error_code> readable();
  boost::asio::awaitable<boost::system::error_code> writable();

  // One exchange: the steps' statements, then one Sync.
  enum class RowMode { none, all, first };
  struct Step {
    std::string_view sql;
    const Params* params = nullptr;  // nullptr: no parameters
    RowMode mode = RowMode::none;
    Rows* out = nullptr;             // receives the rows when mode != none
  };
  boost::asio::awaitable<result<void>> exchange(std::span<Step> steps, Clock::time_point deadline, bool unnamed);
  boost::asio::awaitable<result<void>> run(std::span<Step> steps) {
    return exchange(steps, Clock::now() + options.query_timeout, false);
  }

  // Marks the connection unusable and returns the error to report.
  Error fail(Error e);
  Error fail_wait(const boost::system::error_code& ec);
  // Sends libpq's cancel request for the statement in flight (off the event loop: libpq
  // sends it with a blocking connect) and waits until it is sent, at most cancel_wait.
  // A call that ran out of time does this before it gives the connection up, so that the
  // server stops the statement (and releases its locks) rather than finishing it for
  // nobody: a server does not notice a closed client while a statement runs.
  boost::asio::awaitable<void> cancel_on_server();
  Error closed_error() const;
  bool usable() const noexcept { return !broken && PQstatus(conn) == CONNECTION_OK; }

  // Reads what the server sent while the connection was idle; false when it is gone.
  bool digest_idle_input();

  PGconn* conn = nullptr;
  boost::asio::generic::stream_protocol::socket socket;
  Watchdog watchdog;  // the deadline of the call in flight; cancels its wait when passed
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;

  // The connection's wait for input on its socket: at most one at a time, owned by the
  // wait's handler (`watch` points to it while it is pending). Armed while the
  // connection sits idle (the server may close it), the same wait is what the first call
  // afterwards awaits: taking a connection into use neither re-arms the socket with the
  // loop nor adds a second wait, whose completion the loop would queue behind its next
  // poll. When the wait completes, the call awaiting it (`reader`) is resumed at once;
  // with none, input seen while no call is in flight is noted in `idle_signalled`.
  struct ReadWatch;
  void arm_watch();
  ReadWatch* watch = nullptr;
  bool idle_signalled = false;

  ConnectionOptions options;
  Stats stats;
  Oid citext = 0;
  bool broken = false;
  bool busy = false;            // an exchange is in flight
  bool in_transaction = false;  // a Transaction object is alive
  std::string broken_reason;

  // Prepared statements: text + '\0' + parameter type OIDs -> statement name, and
  // whether a call's check of its rows passed since it was prepared (see
  // Transaction::query_and_commit).
  struct Prepared {
    std::string name;
    bool checked = false;
  };
  std::unordered_map<std::string, Prepared> prepared;
  std::uint64_t next_statement = 0;
  std::string key;  // reused lookup buffer
  // Sets `key` to the statement's entry in `prepared`.
  void key_of(std::string_view sql, const Params& params);
  Prepared* prepared_entry(std::string_view sql, const Params& params);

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
