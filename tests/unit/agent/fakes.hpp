#pragma once
// Test doubles for the agent: a scratch state directory, a scripted service, and an
// apply command that can play fail2ban (running the report action inside itself).

#include "agent/command.hpp"
#include "agent/config.hpp"
#include "agent/http_client.hpp"

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv::agent::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-agent-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline AgentConfig test_config(const std::filesystem::path& state) {
  auto c = parse_config(
      "server_url = \"http://127.0.0.1:9\"\n"
      "insecure_plain_http_subject = \"CN=test\"\n"
      "interval = 10\n"
      "max_backoff = 80\n"
      "agent_version = \"1.2.3\"\n"
      "state_dir = \"" + state.string() + "\"\n",
      "test.toml");
  if (!c) std::abort();
  return *c;
}

struct Request {
  std::string path;
  std::string body;
  std::string prefer;  // the Prefer header sent, if any
  std::chrono::milliseconds timeout{};
};

// Answers by path; records every request. The default answer is "no answer at all".
class FakeHttp final : public HttpClient {
 public:
  std::function<result<HttpResponse>(const Request&)> answer = [](const Request&) -> result<HttpResponse> {
    return Error(ErrorKind::io, "connection refused");
  };
  std::vector<Request> requests;

  using HttpClient::post;
  result<HttpResponse> post(std::string_view path, std::string_view body, std::chrono::milliseconds timeout,
                            const PostOptions& options) override {
    requests.push_back({std::string(path), std::string(body), options.prefer, timeout});
    return answer(requests.back());
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.path);
    return out;
  }
};

inline result<HttpResponse> status(long code, std::string body = {}) { return HttpResponse{code, std::move(body)}; }

// Records argument vectors; `effect` plays the command (by default: success).
class FakeRunner final : public CommandRunner {
 public:
  std::function<CommandResult(const std::vector<std::string>&)> effect = [](const std::vector<std::string>&) {
    CommandResult r;
    r.started = true;
    r.exit_status = 0;
    return r;
  };
  std::vector<std::vector<std::string>> runs;

  using CommandRunner::run;
  CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds, std::size_t) override {
    runs.push_back(argv);
    return effect(argv);
  }
};

inline CommandResult exited(int code, std::string output = {}) {
  CommandResult r;
  r.started = true;
  r.exit_status = code;
  r.output = std::move(output);
  return r;
}

}  // namespace qv::agent::test
