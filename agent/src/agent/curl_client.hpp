#pragma once
// HttpClient over libcurl: HTTPS with the host's client certificate, the configured CA,
// peer and host verification on, no redirects, bounded response size.

#include "agent/config.hpp"
#include "agent/http_client.hpp"

#include <memory>

namespace qv::agent {

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const AgentConfig& config);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  using HttpClient::post;
  result<HttpResponse> post(std::string_view path, std::string_view body, std::chrono::milliseconds timeout,
                            const PostOptions& options) override;

  // Once per process, before any client exists.
  static void global_init();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::agent
