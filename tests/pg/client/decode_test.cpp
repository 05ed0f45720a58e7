// Strict decoding against real result columns: type, NULL, name lookup, character types.

#include "helpers.hpp"

namespace qv::pg::testing {
namespace {

// The error text of reading column `col` of `sql` as T, or "" when it decodes.
template <class T, class Col>
asio::awaitable<std::string> decode_error(Connection& c, const std::string& sql, Col col) {
  // The statement has to return at least one row, since row 0 is read without a check. A failed
  // query comes back as text too, so it shows up as a mismatch in the caller's comparison.
  auto rows = co_await c.query(sql);
  if (!rows) co_return "query failed: " + rows.error().text();
  auto v = (*rows)[0].template get<T>(col);
  if (v) co_return std::string();
  // Checked here for all callers, which then need to compare only the text.
  EXPECT_EQ(v.error().kind(), ErrorKind::decode);
  co_return v.error().text();
}

// Runs each statement on a live server and compares the whole error text, so wording, column name
// and zero-based index are all fixed by these cases. A smallint or integer column is refused for
// bigint although its values would fit: types must match, not merely convert.
TEST(PgDecode, MismatchesNameTheColumnAndTheTypes) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    struct Case {
      std::string sql, expected_text;
    };
    // bigint wanted
    for (const auto& k : std::vector<Case>{
             {"select 1::int4 as id", "column \"id\" (index 0): expected bigint, found integer"},
             {"select null::int8 as id", "column \"id\" (index 0): unexpected NULL, expected bigint"},
             {"select 1::numeric as id", "column \"id\" (index 0): expected bigint, found numeric"},
             {"select '1'::text as id", "column \"id\" (index 0): expected bigint, found text"},
             {"select 1::int2 as id", "column \"id\" (index 0): expected bigint, found smallint"},
         }) {
      EXPECT_EQ(co_await decode_error<std::int64_t>(*c, k.sql, "id"), k.expected_text);
    }
    // The column is asked for by index here, and the message still gives its name.
    EXPECT_EQ(co_await decode_error<std::int32_t>(*c, "select 1::int8 as n", 0),
              "column \"n\" (index 0): expected integer, found bigint");
    // The text holds a valid address, but the column's type decides, not its content.
    EXPECT_EQ(co_await decode_error<IpNetwork>(*c, "select '10.0.0.1'::text as ip", "ip"),
              "column \"ip\" (index 0): expected inet or cidr, found text");
    EXPECT_EQ(co_await decode_error<std::string>(*c, "select 5 as jail", "jail"),
              "column \"jail\" (index 0): expected a character type, found integer");
    EXPECT_EQ(co_await decode_error<Timestamp>(*c, "select now()::timestamp as t", "t"),
              "column \"t\" (index 0): expected timestamp with time zone, found timestamp without time zone");
    // The type is right this time and the value is at fault, so the message names no expected or
    // found type.
    EXPECT_EQ(co_await decode_error<Timestamp>(*c, "select 'infinity'::timestamptz as t", "t"),
              "column \"t\" (index 0): infinite or out-of-range timestamp");
    EXPECT_EQ(co_await decode_error<std::vector<std::int64_t>>(*c, "select array[1, null]::int8[] as ids", "ids"),
              "column \"ids\" (index 0): NULL element in bigint[]");
    // The array has two dimensions where a flat list is wanted. Its 52 bytes are 12 of fixed
    // header, 2 x 8 for the dimensions and 2 x 12 for the elements, each a 4-byte length and an
    // 8-byte value.
    EXPECT_EQ(co_await decode_error<std::vector<std::int64_t>>(*c, "select '{{1},{2}}'::int8[] as ids", "ids"),
              "column \"ids\" (index 0): malformed bigint[] value (52 bytes)");
    EXPECT_EQ(co_await decode_error<bool>(*c, "select 1 as flag", "flag"),
              "column \"flag\" (index 0): expected boolean, found integer");
    EXPECT_EQ(co_await decode_error<Interval>(*c, "select 5::int8 as age", "age"),
              "column \"age\" (index 0): expected interval, found bigint");
    // Values: true/false, and an interval's three parts apart (a month is not 30 days).
    auto values = co_await c->query(
        "select true, false, interval '1 mon 2 days 03:04:05.000006', interval '-90 seconds'");
    CO_REQUIRE(values);
    auto decoded = (*values)[0].columns<bool, bool, Interval, Interval>();
    CO_REQUIRE(decoded);
    // Interval holds microseconds, days and months in that order. 03:04:05.000006 is 10800 + 240 +
    // 5 = 11045 seconds and 6 microseconds, hence 11045000006; the 2 days and the 1 month stay in
    // their own parts.
    EXPECT_EQ(*decoded, std::make_tuple(true, false, Interval{11045000006, 2, 1}, Interval{-90000000, 0, 0}));
    // Lookup: by exact name (no case folding), by index in range.
    EXPECT_EQ(co_await decode_error<std::int64_t>(*c, "select 1::int8 as id, 2::int8 as \"Other\"", "other"),
              "no column \"other\" in result (columns: id, Other)");
    // Indexes start at 0, so 1 is already one past the end of a single column.
    EXPECT_EQ(co_await decode_error<std::int64_t>(*c, "select 1::int8 as id", 1), "column index 1 out of range (1 columns)");
    // The quoted alias keeps its capital letter, so the exact name finds it; the empty string
    // means the value decoded.
    EXPECT_EQ(co_await decode_error<std::int64_t>(*c, "select 1::int8 as id, 2::int8 as \"Other\"", "Other"), "");
    // Rows::first on an empty result.
    auto none = co_await c->query("select 1::int8 where false");
    CO_REQUIRE(none);
    // An empty result gives an error of the decode kind here, not an exception or an empty value.
    auto first = none->first();
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error().kind(), ErrorKind::decode);
    }
  });
}

// Column types checked without a value: on no rows, and on NULLs (which a read of
// std::optional passes without looking at the type).
TEST(PgDecode, ExpectedColumnsWithoutValues) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    struct Case {
      std::string sql, expected_text;  // "" when the columns are as expected
    };
    for (const auto& k : std::vector<Case>{
             {"select 1::int8 as id, 'x'::text as jail where false", ""},
             {"select null::int8 as id, null::varchar as jail", ""},
             {"select 1::int4 as id, 'x'::text as jail where false",
              "column \"id\" (index 0): expected bigint, found integer"},
             {"select null::int8 as id, null::inet as jail", "column \"jail\" (index 1): expected a character type, found inet"},
             {"select 1::int8 as id where false", "no column \"jail\" in result (columns: id)"},
         }) {
      auto rows = co_await c->query(k.sql);
      CO_REQUIRE(rows);
      // Types and names are paired by position. In the fourth case jail is a NULL of type inet:
      // reading it as an optional string would pass, while this check reports the type.
      auto r = rows->expect_columns<std::int64_t, std::optional<std::string>>("id", "jail");
      EXPECT_EQ(r ? std::string() : r.error().text(), k.expected_text) << k.sql;
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::decode);
      }
    }
    // Without an alias the server names a cast constant after its type, which is why the message
    // below calls the column int4.
    auto rows = co_await c->query("select 1::int8, 2::int4 where false");
    CO_REQUIRE(rows);
    // Only the columns asked for are checked: index 0 passes although column 1 would not be a
    // bigint.
    EXPECT_TRUE(rows->expect_columns<std::int64_t>(0));
    auto r = rows->expect_columns<std::int64_t>(1);
    EXPECT_EQ(r ? std::string() : r.error().text(), "column \"int4\" (index 1): expected bigint, found integer");
  });
}

TEST(PgDecode, ActionLikeRowsByName) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    // Columns in another order, extra columns, every character type and both network types.
    auto rows = co_await c->query(
        "select * from (values "
        "  ('x'::text, 'ban'::varchar, '192.0.2.0/24'::cidr, 1::int8, 'sshd'::name),"
        "  ('y', 'unban', '2001:db8::1/128'::inet, -7, 'a\"b\\c')) "
        "as t(extra, action, ip, id, jail)");
    CO_REQUIRE(rows);
    EXPECT_EQ(rows->size(), 2);
    struct Want {
      std::int64_t id;
      std::string action;
      IpNetwork ip;
      // An address given without a prefix equals the one the server holds with /128. The name with
      // a quote and a backslash has to arrive with both unchanged.
      std::string jail;
    } want[] = {{1, "ban", net("192.0.2.0/24"), "sshd"}, {-7, "unban", net("2001:db8::1"), "a\"b\\c"}};
    // Several columns at once: by name into a tuple per row, in the order given.
    auto all = rows->decode<std::int64_t, std::string, IpNetwork, std::string>("id", "action", "ip", "jail");
    // In the result id, action, ip and jail stand at 3, 1, 2 and 4, so right values here show that
    // each was found by name and not by position.
    CO_REQUIRE(all);
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(std::get<0>((*all)[1]), -7);
    EXPECT_EQ(std::get<2>((*all)[0]), net("192.0.2.0/24"));
    // The first column that fails ends it, with that column's error.
    auto bad = rows->decode<std::int64_t, std::int64_t, std::string>("id", "jail", "nowhere");
    // The id column decodes, jail fails as a bigint, and the missing column "nowhere" is not
    // reported because jail comes before it.
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().text(), "column \"jail\" (index 4): expected bigint, found name");
    }
    // By position, one type giving the value itself.
    auto extra = (*rows)[0].columns<std::string>();
    CO_REQUIRE(extra);
    EXPECT_EQ(*extra, "x");
    int i = 0;
    for (auto row : *rows) {
      EXPECT_EQ(row.get<std::int64_t>("id").value(), want[i].id);
      EXPECT_EQ(row.get<std::string>("action").value(), want[i].action);
      EXPECT_EQ(row.get<IpNetwork>("ip").value(), want[i].ip);
      // A string_view does not own its bytes, so it is compared at once, while the rows are still
      // alive.
      EXPECT_EQ(row.get<std::string_view>("jail").value(), want[i].jail);
      ++i;
    }
    auto padded = co_await c->query("select 'ab'::char(4)");
    CO_REQUIRE(padded);
    // char(4) is padded with blanks to its full width, and the decoder keeps them.
    EXPECT_EQ((*padded)[0].get<std::string>(0).value(), "ab  ");
  });
}

TEST(PgDecode, CitextReadsAsText) {
  // citext comes from an extension and gets its type number when the extension is created, so it
  // has no fixed one to compare with. The test uses a database of its own and creates the
  // extension before connecting.
  std::string db = cluster().fresh_database(false);
  cluster().psql(db, "create extension citext");
  run([db]() -> asio::awaitable<void> {
    auto c = co_await connect(cluster().url(db));
    auto rows = co_await c->query("select 'Ban'::citext as action, 3::int8 as id");
    CO_REQUIRE(rows);
    EXPECT_EQ((*rows)[0].get<std::string>("action").value(), "Ban");
    auto wrong = (*rows)[0].get<std::int64_t>("action");
    EXPECT_FALSE(wrong);
    if (!wrong) {
      // The message has to name a type that is not built into the server.
      EXPECT_EQ(wrong.error().text(), "column \"action\" (index 0): expected bigint, found citext");
    }
  });
}

}  // namespace
}  // namespace qv::pg::testing
