#pragma once
// The agent's side of the service's HTTP API, reduced to what it needs: a JSON POST to a
// path, answered with a status and a body, or a transport failure.

#include "core/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace qv::agent {

struct HttpResponse {
  long status = 0;
  std::string body;
  // The service's Preference-Applied header (empty: none): "wait=N" when it held the
  // request until something was due or N seconds had passed.
  std::string preference_applied = {};
  // The service's Confirmed-Actions header (empty: none): present on every answer of a
  // service that records the confirmations a waiting listing carries.
  std::string confirmed_actions = {};
};

struct PostOptions {
  std::string prefer;          // the value of a Prefer header (empty: none is sent)
  bool stop_on_signal = false; // a pending SIGTERM or SIGINT ends the request (an error)
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POST `body` (JSON) to the service's `path`. An error means no HTTP answer at all
  // (refused, reset, TLS failure, timeout, stopped by a signal); every status is a response.
  virtual result<HttpResponse> post(std::string_view path, std::string_view body, std::chrono::milliseconds timeout,
                                    const PostOptions& options) = 0;
  result<HttpResponse> post(std::string_view path, std::string_view body, std::chrono::milliseconds timeout) {
    return post(path, body, timeout, PostOptions{});
  }
};

}  // namespace qv::agent
