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
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POST `body` (JSON) to the service's `path`. An error means no HTTP answer at all
  // (refused, reset, TLS failure, timeout); every status is a response.
  virtual result<HttpResponse> post(std::string_view path, std::string_view body,
                                    std::chrono::milliseconds timeout) = 0;
};

}  // namespace qv::agent
