// A small fleet for the failover tests: one thread per agent, each with its own client
// certificate and kept-alive TLS connection through nginx, running until a stop file
// appears (or its time or request budget is spent):
//   POST /ban-ip      a ban of an address of its own (10.<agent>.<hi>.<lo>, each once)
//   GET  /changes     what it has to apply
//   POST /confirm-action  the ids it was given, when there are any
// Every request is one line of the output file:
//   START_MS END_MS AGENT KIND STATUS DETAIL
// (wall-clock milliseconds; KIND ban, list or confirm; STATUS the HTTP status, 0 when no
// answer came; DETAIL the banned address, or the ids listed or confirmed, comma-separated,
// "-" for none). An id listed again after a confirmation of it was answered 201 is a line
// of kind "again" (its DETAIL the id): the service sent that action twice.

#include <curl/curl.h>
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
  std::string url;      // https://127.0.0.1:PORT
  std::string ca;       // the server CA
  std::string certs;    // directory of NAME.crt / NAME.key
  std::vector<std::string> agents;
  std::string out;
  std::string stop;     // the run ends when this file exists
  int seconds = 120;    // and at the latest after this long
  int max_rounds = 5000;
};

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::mutex out_mutex;
FILE* out_file = nullptr;

void record(std::int64_t start, std::int64_t end, const std::string& agent, const char* kind,
            long status, const std::string& detail) {
  std::lock_guard lock(out_mutex);
  std::fprintf(out_file, "%lld %lld %s %s %ld %s\n", static_cast<long long>(start),
               static_cast<long long>(end), agent.c_str(), kind, status,
               detail.empty() ? "-" : detail.c_str());
  std::fflush(out_file);
}

size_t collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

class Agent {
 public:
  Agent(const Options& options, std::string name, int index)
      : options_(options), name_(std::move(name)), index_(index), curl_(curl_easy_init()) {
    const std::string cert = options_.certs + "/" + name_ + ".crt";
    const std::string key = options_.certs + "/" + name_ + ".key";
    curl_easy_setopt(curl_, CURLOPT_CAINFO, options_.ca.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLKEY, key.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  }
  ~Agent() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void run(std::int64_t deadline) {
    for (int round = 0; round < options_.max_rounds; ++round) {
      if (now_ms() >= deadline || access(options_.stop.c_str(), F_OK) == 0) return;
      const std::string ip = "10." + std::to_string(index_) + "." + std::to_string(round >> 8) +
                             "." + std::to_string(round & 255);
      request("ban", "/ban-ip", R"({"destination_ip":")" + ip + R"(","jail":"sshd"})", ip);

      const auto [status, ids] = list();
      if (status != 200 || ids.empty()) continue;
      std::string joined;
      for (auto id : ids) joined += (joined.empty() ? "" : ",") + std::to_string(id);
      if (request("confirm", "/confirm-action", R"({"ids":[)" + joined + "]}", joined) == 201)
        confirmed_.insert(ids.begin(), ids.end());
    }
  }

 private:
  // One request (a GET when BODY is empty); its status (0: no answer), its body in body_.
  long perform(const char* path, const std::string& body) {
    const std::string url = options_.url + path;
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (body.empty()) {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    } else {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    }
    long status = 0;
    if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  long request(const char* kind, const char* path, const std::string& body, const std::string& detail) {
    const auto start = now_ms();
    const long status = perform(path, body);
    record(start, now_ms(), name_, kind, status, detail);
    return status;
  }

  // GET /changes: its status and the ids of the actions listed.
  std::pair<long, std::vector<std::int64_t>> list() {
    const auto start = now_ms();
    const long status = perform("/changes", {});
    const auto end = now_ms();
    std::vector<std::int64_t> ids;
    std::string detail;
    if (status == 200) {
      simdjson::dom::parser parser;
      simdjson::dom::array actions;
      if (parser.parse(body_).get(actions) != simdjson::SUCCESS) {
        record(start, end, name_, "list", 999, "unreadable-body");
        return {999, {}};
      }
      for (auto action : actions) {
        std::int64_t id = 0;
        if (action["id"].get(id) != simdjson::SUCCESS) continue;
        ids.push_back(id);
        detail += (detail.empty() ? "" : ",") + std::to_string(id);
        if (confirmed_.count(id) != 0) record(start, end, name_, "again", 200, std::to_string(id));
      }
    }
    record(start, end, name_, "list", status, detail);
    return {status, ids};
  }

  const Options& options_;
  std::string name_;
  int index_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::set<std::int64_t> confirmed_;  // ids whose confirmation was answered 201
};

int usage() {
  std::fprintf(stderr,
               "usage: fleet_load --url URL --ca FILE --certs DIR --agents A,B,... --out FILE "
               "--stop FILE [--seconds N] [--max-rounds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--url") options.url = value;
    else if (flag == "--ca") options.ca = value;
    else if (flag == "--certs") options.certs = value;
    else if (flag == "--out") options.out = value;
    else if (flag == "--stop") options.stop = value;
    else if (flag == "--seconds") options.seconds = std::atoi(value.c_str());
    else if (flag == "--max-rounds") options.max_rounds = std::atoi(value.c_str());
    else if (flag == "--agents") {
      for (size_t from = 0; from <= value.size();) {
        const auto comma = value.find(',', from);
        const auto to = comma == std::string::npos ? value.size() : comma;
        if (to > from) options.agents.push_back(value.substr(from, to - from));
        from = to + 1;
      }
    } else return usage();
  }
  if (argc % 2 == 0 || options.url.empty() || options.ca.empty() || options.certs.empty() ||
      options.agents.empty() || options.out.empty() || options.stop.empty() ||
      options.agents.size() > 250 || options.seconds < 1 || options.seconds > 600 ||
      options.max_rounds < 1 || options.max_rounds > 65536)
    return usage();

  out_file = std::fopen(options.out.c_str(), "a");
  if (out_file == nullptr) {
    std::perror(options.out.c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto deadline = now_ms() + options.seconds * 1000LL;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < options.agents.size(); ++i) {
    threads.emplace_back([&options, deadline, i] {
      Agent agent(options, options.agents[i], static_cast<int>(i + 1));
      agent.run(deadline);
    });
  }
  for (auto& thread : threads) thread.join();
  curl_global_cleanup();
  std::fclose(out_file);
  return 0;
}
