// The HTTP framework layer end to end: the test server as a process, raw HTTP over TCP.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Content-Length is computed from the body, so extra_headers must not bring its own. Each extra
// header has to end in CRLF, because the blank line that ends the head is appended directly after
// them.
std::string post(std::string_view target, std::string_view body, std::string_view extra_headers = {}) {
  std::string request = "POST ";
  request += target;
  request += " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += extra_headers;
  request += "\r\n";
  request += body;
  return request;
}

// Each entry becomes one chunk: its size in hex, that many 'c' characters and a CRLF. {600, 400}
// gives chunks headed "258" and "190", then the closing "0". An entry of 0 would end the body
// early, since a zero size is the end marker.
std::string chunked(std::string_view target, const std::vector<std::size_t>& chunks) {
  std::string request = "POST ";
  request += target;
  request += " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (auto size : chunks) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", size);
    request += hex;
    request += std::string(size, 'c');
    request += "\r\n";
  }
  request += "0\r\n\r\n";
  return request;
}

// One request on a fresh connection.
HttpResponse exchange(int port, const std::string& request, bool head = false) {
  Client client(port);
  EXPECT_TRUE(client.send(request));
  auto response = client.read_response(head);
  // Without an answer the test is marked as failed but goes on: the caller gets a default
  // response, so it can compare fields without checking for a missing one. The request is cut to
  // 80 characters because some cases send 100 KB.
  EXPECT_TRUE(response.has_value()) << request.substr(0, 80);
  return response.value_or(HttpResponse{});
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------

class WebServer : public ::testing::Test {
 protected:
  // One server process serves the whole suite, so a test must not stop it or leave it unusable.
  // The limit of 1000 bytes is what the body tests aim at with 1000 and 1001.
  static void SetUpTestSuite() { server_ = new TestServer({"--json-limit=1000"}); }
  static void TearDownTestSuite() {
    // After everything above, the server still shuts down cleanly (and, in sanitizer
    // builds, without reports).
    server_->process().signal(SIGTERM);
    // Signal and wait come before the delete, as the exit status and the error output are read
    // through the process object. The server's default grace and mercy add up to 5 s, within the
    // 10 s allowed.
    EXPECT_EQ(server_->process().wait_exit(10s), 0) << server_->process().err();
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static TestServer* server_;
};
TestServer* WebServer::server_ = nullptr;

TEST_F(WebServer, AnnouncesItsAddressInOneWarnRecord) {
  auto out = server_->process().out();
  const std::string record = " WARN web] listening on http://127.0.0.1:" + std::to_string(port()) + "\n";
  auto first = out.find(record);
  ASSERT_NE(first, std::string::npos) << out;
  // The search resumes right behind the first record, so a second announcement later in the output
  // fails the test.
  EXPECT_EQ(out.find("listening on", first + record.size()), std::string::npos) << out;
}

TEST_F(WebServer, UnknownRoutesGetTheErrorDocumentTheClientPrefers) {
  struct Case {
    std::string request;
    bool json;
  };
  // The expected document follows the Accept weights, a missing q counting as 1. In the third case
  // application/problem+json (1) beats text/html (0.5) and yields JSON; in the fourth, JSON at 0.4
  // loses to HTML at 1. Without a header, or with a bare wildcard, HTML is the default.
  const Case cases[] = {
      {get("/nope"), false},
      {get("/nope", "Accept: application/json\r\n"), true},
      {get("/nope", "Accept: text/html;q=0.5, application/problem+json\r\n"), true},
      {get("/nope", "Accept: application/json;q=0.4, text/html\r\n"), false},
      {get("/nope", "Accept: */*\r\n"), false},
      {post("/fast", "", "Accept: application/json\r\n"), true},  // known path, other method
      {get("/echo", "Accept: text/html\r\n"), false},
      {get("/fast/", "Accept: application/json\r\n"), true},  // paths match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto response = exchange(port(), c.request);
    // A known path asked with another method is expected to give 404 as well, not 405.
    EXPECT_EQ(response.status, 404);
    if (c.json) {
      EXPECT_EQ(response.header("Content-Type"), "application/json");
      EXPECT_NE(response.body.find(R"("code":404)"), std::string::npos) << response.body;
      EXPECT_NE(response.body.find(R"("reason":"Not Found")"), std::string::npos);
      EXPECT_NE(response.body.find(R"("description":")"), std::string::npos);
    } else {
      EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(response.body.find("<title>404 Not Found</title>"), std::string::npos) << response.body;
    }
    EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
  }
}

TEST_F(WebServer, ErrorStatusesOfHandlersGetTheDocumentToo) {
  auto response = exchange(port(), get("/status?code=503", "Accept: application/json\r\n"));
  EXPECT_EQ(response.status, 503);
  EXPECT_NE(response.body.find(R"("code":503,"reason":"Service Unavailable")"), std::string::npos) << response.body;
  // A 204 has no body, and HTTP forbids a Content-Length on it, so the error document must not be
  // attached here.
  auto no_content = exchange(port(), get("/status?code=204"));
  EXPECT_EQ(no_content.status, 204);
  EXPECT_FALSE(no_content.header("Content-Length"));
}

TEST_F(WebServer, EveryResponseCarriesTheCommonHeaders) {
  // The requests take different ways through the server: a handler's answer, an unknown route, a
  // body one byte over the limit and an unknown method. The headers have to be there whatever the
  // status, which is why no status is compared.
  for (const auto& request : {get("/fast"), get("/nope"), post("/echo", std::string(1001, 'x')),
                              std::string("BREW /fast HTTP/1.1\r\nHost: t\r\n\r\n")}) {
    SCOPED_TRACE(request.substr(0, 20));
    auto response = exchange(port(), request);
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(response.header("Permissions-Policy"), "interest-cohort=()");
    EXPECT_EQ(response.header("Server"), "web-test-server");
    EXPECT_TRUE(response.header("Date"));
  }
}

TEST_F(WebServer, HeadIsServedByTheGetRouteWithoutBody) {
  Client client(port());
  // The GET answer right behind shows that no body came after the HEAD answers.
  std::string head_fast = get("/fast").replace(0, 3, "HEAD");
  // Only the leading "GET" is replaced; target and headers stay the same, so both methods ask for
  // the same thing.
  std::string head_nope = get("/nope").replace(0, 3, "HEAD");
  ASSERT_TRUE(client.send(head_fast + head_nope + get("/fast")));
  // The argument true tells the client that no body follows. The head still announces a
  // Content-Length of 2, the size of the GET body "ok", and waiting for those bytes would swallow
  // the start of the next answer.
  auto fast = client.read_response(true);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  EXPECT_EQ(fast->header("Content-Length"), "2");
  auto nope = client.read_response(true);
  ASSERT_TRUE(nope);
  EXPECT_EQ(nope->status, 404);
  EXPECT_NE(nope->header("Content-Length"), "0");
  auto after = client.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "ok");
}

TEST_F(WebServer, PipelinedRequestsAreAnsweredInOrder) {
  Client client(port());
  // The slowest request goes first. A server that answered each one as soon as it was ready would
  // send "ok" before "slept 150", and the reads below would see the wrong bodies.
  ASSERT_TRUE(client.send(get("/slow?ms=150") + post("/echo", "12345") + get("/fast") + get("/nope")));
  auto slow = client.read_response();
  auto echo = client.read_response();
  auto fast = client.read_response();
  auto nope = client.read_response();
  ASSERT_TRUE(slow && echo && fast && nope);
  EXPECT_EQ(slow->body, "slept 150");
  EXPECT_EQ(echo->body, R"({"length":5})");
  EXPECT_EQ(fast->body, "ok");
  EXPECT_EQ(nope->status, 404);
}

TEST_F(WebServer, HeadersAreLookedUpByFirstOccurrenceInAnyCase) {
  // Three rules in one request: the name matches in any case, the first of two fields wins, and
  // the blank after "one" is trimmed from the value.
  auto response = exchange(port(), get("/header?name=X-TEST", "x-test: one \r\nX-Test: two\r\n"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "one");
  EXPECT_EQ(exchange(port(), get("/peer")).body, "127.0.0.1");
}

TEST_F(WebServer, BodiesAreBoundedByTheJsonLimit) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // The limit counts body bytes, not framing: 500 chunks of 2 bytes are exactly 1000 and pass,
  // although their size lines and CRLFs make the transfer much longer. 600 + 401 = 1001 is one
  // byte too many. A chunk header that runs on for 100 KB without a line end is refused as
  // malformed with 400, not as too large.
  const Case cases[] = {
      {"exactly the limit", post("/echo", std::string(1000, 'a')), 200, R"({"length":1000})"},
      {"empty", post("/echo", ""), 200, R"({"length":0})"},
      {"chunked up to the limit", chunked("/echo", {600, 400}), 200, R"({"length":1000})"},
      {"chunked past the limit", chunked("/echo", {600, 401}), 413, ""},
      {"chunked in one large chunk", chunked("/echo", {5000}), 413, ""},
      {"malformed chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"chunk header without end",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=" + std::string(100 * 1024, 'e'), 400,
       ""},
      {"many small chunks", chunked("/echo", std::vector<std::size_t>(500, 2)), 200, R"({"length":1000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = exchange(port(), c.request);
    EXPECT_EQ(response.status, c.status);
    // An empty expected body means that the body is not compared; the refusals check the status
    // alone.
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
  }
}

TEST_F(WebServer, AnnouncedOversizeBodyIsRefusedBeforeItIsSent) {
  Client client(port());
  // Only the head: the 413 must come without waiting for the body.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\nAccept: application/json\r\n\r\n"));
  // A server that waited for the announced 1001 bytes would send nothing within these 3 s, as the
  // client holds them back.
  auto response = client.read_response(false, 3s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_NE(response->body.find(R"("code":413)"), std::string::npos);
  // The connection has to end, because the server cannot tell whether the refused body will still
  // arrive in front of a next request.
  EXPECT_TRUE(client.closed_within(5s));
}

TEST_F(WebServer, UnreadBodiesAreSkippedWhenSmallAndCloseTheConnectionOtherwise) {
  {
    Client client(port());
    // The handler leaves the 10 body bytes unread. The server has to skip them before it parses
    // on, or "small body" would be taken for the start of the next request line.
    ASSERT_TRUE(client.send(post("/no-read", "small body") + get("/fast")));
    auto first = client.read_response();
    auto second = client.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 201);
    // HTTP/1.1 connections persist by default, so a missing Connection header means that this one
    // stays open.
    EXPECT_FALSE(first->header("Connection"));
    EXPECT_EQ(second->body, "ok");
  }
  {
    // A chunked body, or one the client holds back for "100 Continue", is not drained.
    for (const auto& request :
         {chunked("/no-read", {10}) + get("/fast"),
          std::string("POST /no-read HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n")}) {
      Client client(port());
      ASSERT_TRUE(client.send(request));
      // The final status comes straight away, with no interim 100, since the handler does not ask
      // for the body.
      auto first = client.read_response();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status, 201);
      EXPECT_EQ(first->header("Connection"), "close");
      // In the chunked case a GET is already waiting behind the body; it must stay unanswered,
      // because the server gave up finding where that body ends.
      EXPECT_FALSE(client.read_response(false, 3s));
    }
  }
}

TEST_F(WebServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Client client(port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 is read as a response of its own. The body goes out after it, so a server that
  // waited for the body before saying 100 would fail here.
  auto interim = client.read_response(false, 3s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("abcd"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, R"({"length":4})");
}

TEST_F(WebServer, AmbiguousOrMalformedRequestsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // These requests leave in doubt where the body ends, break the syntax or ask for an unsupported
  // version. With both Content-Length and Transfer-Encoding, one peer could stop after 4 bytes and
  // another at the zero chunk, so neither order is accepted. "gzip, chunked" has a clear end but
  // an unsupported coding, hence 501; "gzip" alone does not delimit the body, hence 400. The last
  // case asks for keep-alive, so that its closing is not just the HTTP/1.0 default.
  const Case cases[] = {
      {"Transfer-Encoding with Content-Length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Content-Length with Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding other than chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"Transfer-Encoding not ending in chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       400},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"two different lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2.0 head", "GET /fast HTTP/2.0\r\n\r\n", 505},
      {"unknown minor version", "GET /fast HTTP/1.2\r\n\r\n", 505},
      {"bare LF", "GET /fast HTTP/1.1\nHost: t\n\n", 400},
      // RFC 9112: an HTTP/1.1 request names its host exactly once; no request names two.
      {"HTTP/1.1 without Host", "GET /fast HTTP/1.1\r\nX-Host: t\r\n\r\n", 400},
      {"two Host fields", "GET /fast HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", 400},
      {"two Host fields in other case", "GET /fast HTTP/1.1\r\nHost: t\r\nhOST: t\r\n\r\n", 400},
      {"HTTP/1.0 with two Host fields", "GET /fast HTTP/1.0\r\nConnection: keep-alive\r\nHost: t\r\nHost: u\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    // A valid GET follows each bad request in the same send. If the server went on parsing after
    // the refusal, this GET would be answered and the last check of the loop would fail.
    ASSERT_TRUE(client.send(c.request + get("/fast")));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("Connection"), "close");
    // Nothing after the refused request is answered.
    EXPECT_FALSE(client.read_response(false, 3s));
  }
}

TEST_F(WebServer, OversizedHeadsAreRefusedWith431) {
  struct Case {
    const char* name;
    std::string request;
  };
  std::string many_headers = "GET /fast HTTP/1.1\r\nHost: t\r\n";
  // The fields are tiny, from "X-0: v" to "X-9999: v", and come to about 109 KB in total, so this
  // case is one of many fields while the one before it has a single huge value.
  for (int i = 0; i < 10000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const Case cases[] = {
      {"request line of 100 KB", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"header block of 1 MB", "GET /fast HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
      {"10,000 headers", many_headers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    auto start = Clock::now();
    // The whole request has to be accepted by the send, up to 1 MB, even though the refusal may be
    // decided long before its end.
    ASSERT_TRUE(client.send(c.request));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(client.closed_within(5s));
    // The clock started before the send, so this bounds sending, refusal and closing together.
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

// ---------------------------------------------------------------------------

TEST(WebConnections, IdleKeepAliveConnectionsCloseAfterTheIdleTime) {
  // A server of its own, because the suite's shared one keeps the default idle time.
  TestServer server({"--keep-alive=1"});
  Client client(server.port());
  ASSERT_TRUE(client.send(get("/fast")));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->header("Connection"));
  auto idle_since = Clock::now();
  ASSERT_TRUE(client.closed_within(5s));
  // The idle time is 1 s, but the client starts its clock after it has read the answer, a little
  // later than the server does. The lower bound of 0.8 s leaves room for that.
  EXPECT_GT(seconds_since(idle_since), 0.8);
  EXPECT_LT(seconds_since(idle_since), 3.0);
}

TEST(WebConnections, ConnectionCloseAndHttp10AreHonoured) {
  TestServer server;
  struct Case {
    const char* name;
    std::string request;
    std::optional<std::string> connection;  // expected Connection header
    bool stays_open;
  };
  // An empty optional means that the header must be absent. HTTP/1.1 stays open without saying so,
  // while HTTP/1.0 closes unless keep-alive was asked for and is then confirmed in the answer.
  const Case cases[] = {
      {"HTTP/1.1", get("/fast"), std::nullopt, true},
      {"Connection: close", get("/fast", "Connection: close\r\n"), "close", false},
      {"HTTP/1.0", "GET /fast HTTP/1.0\r\n\r\n", "close", false},
      {"HTTP/1.0 keep-alive", "GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Connection"), c.connection);
    if (c.stays_open) {
      // A second request answered on the same connection is the proof that it stayed open.
      ASSERT_TRUE(client.send(get("/fast")));
      auto second = client.read_response();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "ok");
    } else {
      EXPECT_TRUE(client.closed_within(3s));
    }
  }
}

TEST(WebConnections, KeepAliveZeroClosesAfterEachResponse) {
  TestServer server({"--keep-alive=0", "--no-ident"});
  Client client(server.port());
  // Both requests arrive together, so the second is already at the server when it closes; it must
  // be dropped, not answered.
  ASSERT_TRUE(client.send(get("/fast") + get("/fast")));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("Connection"), "close");
  // With --no-ident the Server header is left out altogether, not sent empty.
  EXPECT_FALSE(response->header("Server"));
  EXPECT_FALSE(client.read_response(false, 3s));
}

TEST(WebConnections, SlowClientsAreCutOffByTheDeadlines) {
  // Each deadline is 1 s, so the checks below accept anything from 0.8 s up, to allow for the two
  // processes starting their clocks at different moments.
  TestServer server({"--head-timeout-ms=1000", "--body-timeout-ms=1000"});
  {
    SCOPED_TRACE("connects and sends nothing");
    Client client(server.port());
    auto start = Clock::now();
    // No request has begun here, so the connection ends without the check asking for an answer.
    EXPECT_TRUE(client.closed_within(5s));
    EXPECT_GT(seconds_since(start), 0.8);
  }
  {
    SCOPED_TRACE("sends the head one byte at a time: 408");
    Client client(server.port());
    // The padding brings the head to 147 bytes. At 50 ms each it is far from complete when the
    // deadline of 1 s passes, after about 20 bytes.
    const std::string head = get("/fast", "X-Padding: " + std::string(100, 'p') + "\r\n");
    auto start = Clock::now();
    for (char c : head) {
      // One byte each 50 ms (the head would take 7 s), until the answer comes.
      pollfd answer{client.fd(), POLLIN, 0};
      // The poll is both the 50 ms pause and the check for an answer. Sending stops as soon as
      // something can be read, because further bytes to a closed connection could provoke a reset
      // and lose the 408.
      if (!client.send(std::string_view(&c, 1)) || ::poll(&answer, 1, 50) != 0) break;
    }
    auto response = client.read_response(false, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 408);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_GT(seconds_since(start), 0.8);
    // The deadline covers the whole head. If each byte restarted it, a byte every 50 ms would keep
    // the connection going until the head was complete.
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_TRUE(client.closed_within(5s));
  }
  {
    SCOPED_TRACE("stalls in the body: 400, the status of a body that cannot be read");
    Client client(server.port());
    auto start = Clock::now();
    // Nine of the 100 announced bytes are sent, so the head is complete and it is the body
    // deadline that has to fire.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly part"));
    auto response = client.read_response(false, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_GT(seconds_since(start), 0.8);
    EXPECT_TRUE(client.closed_within(5s));
  }
  // After the three cut-off clients the server must still serve an ordinary one.
  Client client(server.port());
  ASSERT_TRUE(client.send(get("/fast")));
  EXPECT_TRUE(client.read_response());
}

TEST(WebConnections, ClientsThatNeverReadAreDropped) {
  TestServer server({"--write-timeout-ms=500"});
  // 33,554,432 bytes, meant to exceed what the socket buffers on both sides take in. A smaller
  // answer could be written out in full without a reader, and the write deadline would have
  // nothing to end.
  const std::size_t size = 32 << 20;
  Client stuck(server.port(), "127.0.0.1", 4096);
  auto start = Clock::now();
  ASSERT_TRUE(stuck.send(get("/big?bytes=" + std::to_string(size))));
  // Three times the write deadline, during which the stuck client reads nothing.
  std::this_thread::sleep_for(1500ms);
  // Meanwhile the service answers others.
  EXPECT_EQ(exchange(server.port(), get("/fast")).body, "ok");
  // The stuck connection ended before the whole answer went out.
  std::size_t received = stuck.drain_until_closed(10s);
  // The body alone has this size, so receiving fewer bytes in total proves that the answer was cut
  // short.
  EXPECT_LT(received, size);
  EXPECT_LT(seconds_since(start), 12.0);
}

TEST(WebConnections, IpV4PeersOfADualStackSocketAreReportedAsIpV4) {
  std::unique_ptr<TestServer> server;
  try {
    // The constructor throws when the server does not announce itself. On a host without IPv6 the
    // bind fails that way, and the test is skipped instead of failed.
    server = std::make_unique<TestServer>(std::vector<std::string>{"--address=::"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 on this host: " << e.what();
  }
  EXPECT_EQ(exchange(server->port(), get("/peer")).body, "127.0.0.1");
}

// ---------------------------------------------------------------------------

TEST(WebShutdown, SigtermLetsARequestInProgressFinishAndServesWhatArrivesOnOpenConnections) {
  // Grace and mercy add up to 3 s, the earliest moment at which the silent connection may be
  // closed.
  TestServer server({"--grace=2", "--mercy=1"});
  // A kept-alive connection, idle at the signal, on which a request comes afterwards
  // (a proxy reusing it cannot know that the service is going).
  Client reused(server.port());
  ASSERT_TRUE(reused.send(get("/fast")));
  ASSERT_TRUE(reused.read_response());
  // One that stays silent.
  Client silent(server.port());
  ASSERT_TRUE(silent.send(get("/fast")));
  ASSERT_TRUE(silent.read_response());
  Client slow(server.port());
  ASSERT_TRUE(slow.send(get("/slow?ms=1500")));
  // Gives the slow request time to reach its handler. It then has about 1.3 s left at the signal,
  // which fits into the 2 s of grace.
  std::this_thread::sleep_for(200ms);
  auto signalled = Clock::now();
  server.process().signal(SIGTERM);
  // The hook's line shows that the shutdown has begun. Without this wait the request on the reused
  // connection could be served before the signal was handled, and prove nothing.
  ASSERT_TRUE(server.process().wait_for_output("shutdown hook ran")) << server.process().out();

  // Answered in full with "Connection: close", and then closed.
  auto answered_and_closed = [](Client& client, const std::string& body) {
    auto response = client.read_response();
    ASSERT_TRUE(response) << body;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, body);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(client.closed_within(1s)) << body;
  };
  // The idle connection was not closed under its client: its request is served.
  ASSERT_TRUE(reused.send(get("/fast")));
  answered_and_closed(reused, "ok");
  // The request in progress too.
  answered_and_closed(slow, "slept 1500");
  // The silent one is closed at the end of mercy, and the service ends normally.
  EXPECT_TRUE(silent.closed_within(10s));
  // Grace and mercy of 3 s less a tolerance. An earlier end would mean that the silent connection
  // was closed too soon.
  EXPECT_GT(seconds_since(signalled), 2.8);
  EXPECT_EQ(server.process().wait_exit(10s), 0) << server.process().out() << server.process().err();
  // New connections are refused once the listener closed.
  EXPECT_THROW(Client(server.port()), std::runtime_error);
  auto out = server.process().out();
  EXPECT_NE(out.find("shutting down"), std::string::npos) << out;
  // The drained hooks run once the connections are gone.
  EXPECT_NE(out.find("drained hook ran"), std::string::npos) << out;
  // The positions in the output give the order of the two hooks.
  EXPECT_LT(out.find("shutdown hook ran"), out.find("drained hook ran")) << out;
}

TEST(WebShutdown, RequestsNeedingTheClosedResourceGet503) {
  TestServer server({"--grace=2", "--mercy=1"});
  Client client(server.port());
  // The handler waits 500 ms and then looks at the resource. The signal comes after about 100 ms,
  // so the shutdown hook has closed the resource by then and the request, still finished in the
  // normal way, answers 503.
  ASSERT_TRUE(client.send(get("/resource?ms=500")));
  std::this_thread::sleep_for(100ms);
  server.process().signal(SIGTERM);
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(server.process().wait_exit(5s), 0);
}

TEST(WebShutdown, RequestsOutlastingGraceAndMercyAreCancelled) {
  TestServer server({"--grace=1", "--mercy=1"});
  Client client(server.port());
  ASSERT_TRUE(client.send(get("/slow?ms=30000")));
  // The request must be in its handler before the signal, or the test would not show a running
  // request being cancelled.
  std::this_thread::sleep_for(200ms);
  auto signalled = Clock::now();
  server.process().signal(SIGTERM);
  // Closed without an answer, not before grace and mercy are over (the service's clock for
  // them starts after the signal: a loaded machine only makes this later).
  EXPECT_FALSE(client.read_response(false, 20s));
  EXPECT_TRUE(client.closed_within(1s));
  // Grace and mercy are 1 s each; 1.8 s allows for a small difference between the clocks.
  EXPECT_GT(seconds_since(signalled), 1.8);
  // Status 0 says that the request was over within a second after mercy by the service's
  // own clock (later, the shutdown fails with 101: see the next test), so it was cancelled,
  // not waited for. Wall time only checks that against the request's own 30 s, which a
  // loaded machine cannot come near.
  EXPECT_EQ(server.process().wait_exit(20s), 0) << server.process().out();
  EXPECT_LT(seconds_since(signalled), 15.0);
  // Reported as what happened to it, once.
  EXPECT_TRUE(server.process().wait_for_output(" WARN web] GET /slow was cut off by the shutdown before it was answered\n"))
      << server.process().out();
}

TEST(WebShutdown, WorkThatCannotBeCancelledFailsTheShutdown) {
  TestServer server({"--grace=1", "--mercy=1"});
  Client client(server.port());
  // This route sleeps in a thread of the blocking pool. Unlike the timer behind /slow, that sleep
  // cannot be interrupted, so cancelling the request does not free the thread.
  ASSERT_TRUE(client.send(get("/stuck?ms=8000")));
  std::this_thread::sleep_for(200ms);
  auto signalled = Clock::now();
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait_exit(8s), 101);
  // 1 s of grace, 1 s of mercy and about one more second for cancelled work to end make 3 s.
  // Staying below 5 s shows that the process did not wait for the 8 s sleep.
  EXPECT_GT(seconds_since(signalled), 2.8);
  EXPECT_LT(seconds_since(signalled), 5.0);
  auto out = server.process().out();
  EXPECT_NE(out.find(" ERROR web] shutdown failed: 1 connection still busy"), std::string::npos) << out;
  EXPECT_NE(server.process().err().find("service shutdown failed"), std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(WebLaunch, FailuresEndWithStatus101AndNameTheCause) {
  // A port in use: hold one with a listening socket of our own.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one; getsockname then tells which, in
  // network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string busy_port = std::to_string(ntohs(address.sin_port));

  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string record;
  };
  const Case cases[] = {
      {"port in use", {"--port=" + busy_port}, "launch failed: cannot bind 127.0.0.1:" + busy_port + ": "},
      {"failed start-up step", {"--fail-startup"}, "launch failed: start-up step `test resource` failed: refused on request"},
      {"invalid address", {"--address=999.1.1.1"}, "launch failed: invalid address \"999.1.1.1\""},
      {"control character in ident", {"--ident=a\tb\x01"}, "launch failed: `ident` contains control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options of a case come after "--port=0". The server keeps the last value of a repeated
    // option, so the busy port replaces the zero.
    std::vector<std::string> argv{WEB_TEST_SERVER, "--port=0"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // Child is used directly, since TestServer would throw when no address is announced.
    Child child(argv);
    EXPECT_EQ(child.wait_exit(10s), 101);
    auto out = child.out();
    EXPECT_NE(out.find(" ERROR web] " + c.record), std::string::npos) << out;
    // A failed launch must not announce an address, as the harness takes that line as the sign
    // that the server is ready.
    EXPECT_EQ(out.find("listening on"), std::string::npos);
    EXPECT_NE(child.err().find("service launch aborted: "), std::string::npos) << child.err();
  }
  ::close(holder);
}

}  // namespace
}  // namespace qv::test
