// Every parameter type through the server and back: binary encoding, the server's own
// reading of the value (its text form), and binary decoding.

#include "helpers.hpp"

#include <limits>

namespace qv::pg::testing {
namespace {


// The value comes back unchanged and the server reads it as `server_text`.
template <class T>
asio::awaitable<void> expect_roundtrip(Connection& c, const Params& p, const T& value, const std::string& server_text) {
  auto rows = co_await c.query("select $1 as v, format('%s', $1) as t", p);
  CO_REQUIRE(rows);
  auto v = (*rows)[0].template get<T>("v");
  CO_REQUIRE(v);
  EXPECT_EQ(*v, value) << server_text;
  auto t = (*rows)[0].template get<std::string>("t");
  CO_REQUIRE(t);
  EXPECT_EQ(*t, server_text);
}

TEST(PgRoundTrip, Integers) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    for (std::int32_t v : {std::numeric_limits<std::int32_t>::min(), -1, 0, 7, std::numeric_limits<std::int32_t>::max()}) {
      co_await expect_roundtrip(*c, Params().int4(v), v, std::to_string(v));
    }
    for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t(-1), std::int64_t(1) << 40,
                           std::numeric_limits<std::int64_t>::max()}) {
      co_await expect_roundtrip(*c, Params().int8(v), v, std::to_string(v));
    }
  });
}

TEST(PgRoundTrip, Text) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    for (std::string v : {std::string(), std::string("h\xc3\xa9llo \xe2\x98\x83 'quoted' \\ \"x\""),
                          std::string(100'000, 'x')}) {
      co_await expect_roundtrip(*c, Params().text(v), v, v);
    }
    // Bytes the server refuses as text are its error, not ours to crash on.
    for (std::string bad : {std::string("a\0b", 3), std::string("\xff\xfe")}) {
      auto r = co_await c->query("select $1", Params().text(bad));
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::server);
        EXPECT_EQ(r.error().sqlstate(), "22021");
      }
    }
    EXPECT_TRUE(c->is_clean());
  });
}

TEST(PgRoundTrip, Timestamptz) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    using std::chrono::microseconds;
    struct Case {
      Timestamp t;
      std::string utc;
    } cases[] = {
        {Timestamp(microseconds(0)), "1970-01-01 00:00:00"},
        {Timestamp(microseconds(946'684'800'000'000)), "2000-01-01 00:00:00"},
        {Timestamp(microseconds(-1)), "1969-12-31 23:59:59.999999"},
        {Timestamp(microseconds(1'700'000'000'123'456)), "2023-11-14 22:13:20.123456"},
    };
    for (const auto& k : cases) {
      auto rows = co_await c->query("select $1 as v, ($1 at time zone 'UTC')::text as utc", Params().timestamptz(k.t));
      CO_REQUIRE(rows);
      auto v = (*rows)[0].get<Timestamp>("v");
      CO_REQUIRE(v);
      EXPECT_EQ(*v, k.t);
      auto utc = (*rows)[0].get<std::string>("utc");
      CO_REQUIRE(utc);
      EXPECT_EQ(*utc, k.utc);
    }
    // system_clock values are truncated to microseconds.
    auto now = std::chrono::system_clock::now();
    auto rows = co_await c->query("select $1", Params().timestamptz(now));
    CO_REQUIRE(rows);
    auto v = (*rows)[0].get<Timestamp>(0);
    CO_REQUIRE(v);
    EXPECT_EQ(*v, std::chrono::floor<microseconds>(now));
  });
}

TEST(PgRoundTrip, Inet) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    struct Case {
      std::string in, server_text;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"192.0.2.7/24", "192.0.2.7/24"},  // host bits kept
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"2001:db8::1:0:0:1/64", "2001:db8::1:0:0:1/64"},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
    };
    for (const auto& k : cases) {
      IpNetwork n = net(k.in);
      co_await expect_roundtrip(*c, Params().inet(n), n, k.server_text);
    }
  });
}

TEST(PgRoundTrip, Int8Array) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    using V = std::vector<std::int64_t>;
    struct Case {
      V values;
      std::string server_text;
    } cases[] = {
        {{}, "{}"},
        {{42}, "{42}"},
        {{1, -2, std::numeric_limits<std::int64_t>::max(), 1}, "{1,-2,9223372036854775807,1}"},
    };
    for (const auto& k : cases) co_await expect_roundtrip(*c, Params().int8_array(k.values), k.values, k.server_text);
    const V none;
    auto rows = co_await c->query("select cardinality($1), array_ndims($1)", Params().int8_array(none));
    CO_REQUIRE(rows);
    EXPECT_EQ((*rows)[0].get<std::int32_t>(0).value(), 0);
  });
}

TEST(PgRoundTrip, TypedNulls) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    // Empty optionals are NULLs of their value type's SQL type.
    auto p = Params::of(std::optional<std::string>(), std::optional<std::int32_t>(), std::optional<std::int64_t>(),
                        std::optional<qv::Timestamp>(), std::optional<IpNetwork>(),
                        std::optional<std::vector<std::int64_t>>());
    auto rows = co_await c->query(
        "select $1 a, $2 b, $3 c, $4 d, $5 e, $6 f, "
        "pg_typeof($1)::text || ',' || pg_typeof($2) || ',' || pg_typeof($3) || ',' || pg_typeof($4) || ',' || "
        "pg_typeof($5) || ',' || pg_typeof($6) types",
        p);
    CO_REQUIRE(rows);
    auto row = (*rows)[0];
    EXPECT_EQ(row.get<std::optional<std::string>>("a").value(), std::nullopt);
    EXPECT_EQ(row.get<std::optional<std::int32_t>>("b").value(), std::nullopt);
    EXPECT_EQ(row.get<std::optional<std::int64_t>>("c").value(), std::nullopt);
    EXPECT_EQ(row.get<std::optional<Timestamp>>("d").value(), std::nullopt);
    EXPECT_EQ(row.get<std::optional<IpNetwork>>("e").value(), std::nullopt);
    EXPECT_EQ(row.get<std::optional<std::vector<std::int64_t>>>("f").value(), std::nullopt);
    EXPECT_EQ(*row.get<std::string>("types"),
              "text,integer,bigint,timestamp with time zone,inet,bigint[]");
    // Present optional values read through, both ways.
    auto one = co_await c->query("select $1 + 1, $2", std::optional<std::int32_t>(4), std::optional<std::string>("x"));
    CO_REQUIRE(one);
    EXPECT_EQ((*one)[0].get<std::optional<std::int32_t>>(0).value(), std::optional<std::int32_t>(5));
    EXPECT_EQ((*one)[0].get<std::string>(1).value(), "x");
  });
}

TEST(PgConnect, InvalidUrlNeverShowsPassword) {
  run([]() -> asio::awaitable<void> {
    struct Case {
      std::string url, secret;
    } cases[] = {
        {"postgresql://user:s3cr%zzet@localhost:5432/db", "s3cr%zzet"},
        {"postgresql://user:pw@localhost:notaport/db?password=hunter%2", "hunter%2"},
        {"host=localhost password='sec ret' port=abc", "sec ret"},
        {"postgresql://user:p@ss/w@rd@localhost:nope/db", "p@ss/w@rd"},
    };
    for (const auto& k : cases) {
      auto c = co_await Connection::open(k.url, Clock::now() + 2s);
      EXPECT_FALSE(c);
      if (c) continue;
      EXPECT_EQ(c.error().kind(), ErrorKind::connection) << c.error().text();
      EXPECT_EQ(c.error().text().find(k.secret), std::string::npos) << c.error().text();
      EXPECT_FALSE(is_transient_connect_error(c.error()));
    }
  });
}

}  // namespace
}  // namespace qv::pg::testing
