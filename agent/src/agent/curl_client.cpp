/*
 * Sends JSON POST requests over one libcurl handle that lives as long as the client. The
 * constructor prepares the handle and the common headers; post() sets every option afresh, runs
 * the transfer and returns the status, the body and two response headers. An HTTP error status is
 * still a response, and only a failed transfer becomes an Error. The handle is shared without a
 * lock, so one client must not run two post() calls at the same time.
 */
#include "agent/curl_client.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <fmt/format.h>

#include <memory>

namespace qv::agent {

namespace {

// The change list of one agent is small; anything larger than this is not the service.
constexpr std::size_t kMaxResponse = 64u << 20;

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  // The test comes before the append, so the body never grows past the limit: 67108864 bytes are
  // accepted, one more is not. libcurl reports the short count as a write error, and post()
  // returns an Error instead of a cut-off body.
  if (body->size() + n > kMaxResponse) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// Called by libcurl about once a second while a transfer waits: a request that may wait
// long (a waiting change listing) ends as soon as the agent is told to stop.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Only blocked signals show up as pending, so this relies on SIGTERM and SIGINT being blocked.
  // Looking does not consume them; they stay pending for the code that waits for them.
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ? 1 : 0;
}

}  // namespace

// Holds the configuration by reference, so it must outlive the client. The two raw pointers are
// released in ~CurlClient().
struct CurlClient::Impl {
  const AgentConfig& config;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string user_agent;
};

void CurlClient::global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

CurlClient::CurlClient(const AgentConfig& config) : impl_(new Impl{config, nullptr, nullptr, {}}) {
  // A null handle is not reported here but by each post().
  impl_->curl = curl_easy_init();
  impl_->user_agent = "quorvane-agent/" + to_string(config.version);
  impl_->headers = curl_slist_append(impl_->headers, "Content-Type: application/json");
  impl_->headers = curl_slist_append(impl_->headers, "Accept: application/json");
  // An empty value makes libcurl leave the header out; otherwise it may send Expect: 100-continue
  // with a larger body and wait for the reply.
  impl_->headers = curl_slist_append(impl_->headers, "Expect:");
  if (config.insecure_plain_http_subject) {
    impl_->headers = curl_slist_append(impl_->headers, "X-ssl-client-verify: SUCCESS");
    // curl_slist_append copies the text, so this local string may go out of scope.
    std::string dn = "X-ssl-client-s-dn: " + *config.insecure_plain_http_subject;
    impl_->headers = curl_slist_append(impl_->headers, dn.c_str());
  }
}

CurlClient::~CurlClient() {
  // The handle goes first because it may still refer to the header list.
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
  curl_slist_free_all(impl_->headers);
}

result<HttpResponse> CurlClient::post(std::string_view path, std::string_view body, std::chrono::milliseconds timeout,
                                      const PostOptions& options) {
  CURL* c = impl_->curl;
  if (!c) return Error(ErrorKind::io, "libcurl could not be initialised");
  const AgentConfig& cfg = impl_->config;
  // Clears the options of the previous request, such as its progress callback and pointers to its
  // locals, but keeps open connections for reuse.
  curl_easy_reset(c);

  std::string url = cfg.server_url + std::string(path);
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, impl_->user_agent.c_str());
  // With a Prefer header: the common headers and it, in a list of this request's own.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> own(nullptr, &curl_slist_free_all);
  curl_slist* headers = impl_->headers;
  if (!options.prefer.empty()) {
    curl_slist* list = nullptr;
    // Copied because appending to the shared list would send this Prefer header with every later
    // request too.
    for (curl_slist* h = impl_->headers; h != nullptr; h = h->next) list = curl_slist_append(list, h->data);
    list = curl_slist_append(list, ("Prefer: " + options.prefer).c_str());
    own.reset(list);
    headers = list;
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (options.stop_on_signal) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  }
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body, which must stay valid until the transfer ends. The size is
  // given explicitly since a string_view need not end in a zero byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Connecting never gets more than the whole request: 3 s configured with a timeout of 1200 ms
  // gives 1200 ms.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(cfg.connect_timeout, timeout).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cfg.client_cert.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, cfg.client_cert.c_str());
  if (!cfg.client_key.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, cfg.client_key.c_str());
  if (!cfg.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cfg.ca_file.c_str());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The buffer stays empty when libcurl has no details, and the general text for the code is
    // used instead.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return Error(ErrorKind::io, fmt::format("POST {}: {}", url, detail));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  curl_header* applied = nullptr;
  // Index 0 takes the first header of that name and -1 means the last request. An absent header is
  // no error; the field keeps its initial value.
  if (curl_easy_header(c, "Preference-Applied", 0, CURLH_HEADER, -1, &applied) == CURLHE_OK && applied != nullptr) {
    response.preference_applied = applied->value;
  }
  curl_header* confirmed = nullptr;
  if (curl_easy_header(c, "Confirmed-Actions", 0, CURLH_HEADER, -1, &confirmed) == CURLHE_OK && confirmed != nullptr) {
    response.confirmed_actions = confirmed->value;
  }
  return response;
}

}  // namespace qv::agent
