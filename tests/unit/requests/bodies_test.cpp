/*
 * Feeds literal JSON bodies to the request decoders and checks what they accept, which status they
 * refuse with and what values come out. A large table goes through one dispatcher that turns a
 * decoder's outcome into a status, with 0 for success. The tests after it look at the decoded
 * records: that object and array forms agree, that text and integers survive unchanged, and that
 * absent members stay empty. The last ones decode bodies of very different sizes in a row on one
 * thread, where state left by an earlier body could leak into a later one, and check that a
 * refusal names the field at fault.
 */
#include "server/requests/bodies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::server {
namespace {

using namespace std::string_literals;

// Picks the decoder for a table row. The two listings are separate kinds because the same body can
// be judged differently by each: a "confirm" of "1" passes for list and is a 422 for waiting_list.
enum class Body { add, remove, list, waiting_list, confirm };

// 0 when the body is decoded, else the refusal's status.
unsigned status_of(Body kind, std::string_view body) {
  // Generic because the decoders return different record types; all that is used is whether the
  // outcome holds and, if not, its error's status.
  auto status = [](const auto& outcome) { return outcome ? 0u : outcome.error().status; };
  switch (kind) {
    case Body::add: return status(decode_add_request(body));
    case Body::remove: return status(decode_remove_request(body));
    case Body::list: return status(decode_list_changes_request(body));
    case Body::waiting_list: return status(decode_waiting_list_changes_request(body));
    case Body::confirm: return status(decode_confirm_request(body));
  }
  // Reached only for a value outside the enumerators. 1 is no status the table expects, so such a
  // row would fail.
  return 1;
}

// Dereferenced without a check, so the text must be a valid network; the same goes for when() and
// its date-time.
IpNetwork ip(std::string_view text) { return *IpNetwork::parse(text); }
Timestamp when(std::string_view text) { return *parse_rfc3339(text); }

// A valid AddRequest with an unknown member nested `depth` levels below the record.
std::string nested(std::size_t depth) {
  // The record itself is a level too, so nested(2) is three levels deep at its innermost array.
  // That is why the accepted bound in the table is kMaxJsonDepth - 1.
  return R"({"destination_ip":"1.2.3.4","jail":"j","deep":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}
std::string nested_objects(std::size_t depth) {
  // Does the same with objects, so that the bound is tried on both kinds of nesting. For depth 2
  // the member's value is {"a":{"a":1}}, and the extra closing brace below ends the record.
  std::string s = R"({"destination_ip":"1.2.3.4","jail":"j","deep":)";
  for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth + 1, '}');
}

// Owns its body, since many rows are built by concatenation and status_of takes only a view.
struct StatusCase {
  Body kind;
  std::string body;
  unsigned status;  // 0: accepted
};

// Two refusals are told apart throughout. 400 means the text could not be read as a body: broken
// JSON, bad UTF-8, too deep nesting or an array with more elements than the record has. 422 means
// it was read but the content does not fit: a missing, repeated or mistyped member, or a value out
// of bounds.
TEST(Bodies, StatusTable) {
  // The smallest accepted object, with only the two required members; rows add text around it to
  // show what may stand before and after a record.
  const std::string minimal = R"({"destination_ip":"192.0.2.7","jail":"sshd"})";
  // The array form must name every member, with null for an absent optional one, so an AddRequest
  // needs exactly five elements: two give 422 and six give 400. Limits are tried on both sides
  // where they matter: a jail of 64 characters passes and 65 does not, a description of 1024
  // passes and 1025 does not, and a version part may be 2147483647 but not 2147483648. Integers
  // must be written as such, so 1.0 and 1e0 are refused while -0 is taken.
  const StatusCase cases[] = {
      // Both forms of AddRequest.
      {Body::add, minimal, 0},
      {Body::add, R"(["192.0.2.7","sshd",null,null,null])", 0},
      {Body::add, R"(["192.0.2.7","sshd"])", 422},
      {Body::add, R"(["192.0.2.7","sshd",null,null,null,null])", 400},
      {Body::add, R"([])", 422},
      // Not a record at all.
      {Body::add, "null", 422},
      {Body::add, R"("text")", 422},
      {Body::add, "42", 422},
      {Body::add, "true", 422},
      // Malformed or not JSON.
      {Body::add, "", 400},
      {Body::add, "   \t\r\n", 400},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd")", 400},
      {Body::add, minimal + " " + minimal, 400},
      {Body::add, minimal + " x", 400},
      {Body::add, minimal + ",", 400},
      {Body::add, R"(["192.0.2.7","sshd",null,null,null,])", 400},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd",})", 400},
      {Body::add, R"({'destination_ip':'192.0.2.7','jail':'sshd'})", 400},
      {Body::add, "\xef\xbb\xbf" + minimal, 400},  // byte order mark
      {Body::add, "\f" + minimal, 400},            // form feed is not JSON whitespace
      {Body::add, " \t\r\n" + minimal + "\n\t\r ", 0},
      {Body::add, "{\"destination_ip\":\"192.0.2.7\",\"jail\":\"s\xffhd\"}", 400},  // bad UTF-8
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd","x":")" "\xc0\xaf" R"("})", 400},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"\ud800"})", 400},  // lone surrogate
      // The database's text cannot hold U+0000.
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"ss\u0000hd"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd","description":"\u0000"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd","x":01})", 400},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd","x":NaN})", 400},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd","x":1e400})", 400},
      // Keys: exact match, unknown ones skipped, duplicates refused.
      {Body::add, R"({"destination_ip":"192.0.2.7","Jail":"sshd"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7"})", 422},
      {Body::add, R"({"jail":"sshd"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd","jail":"sshd"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"a","destination_ip":"192.0.2.8"})", 422},
      {Body::add, R"({"description":null,"destination_ip":"192.0.2.7","jail":"a","description":"x"})", 422},
      {Body::add, R"({"x":{"y":[1,2.5,{"z":null}],"w":"v"},"jail":"a","destination_ip":"::1","u":true})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"a","big":99999999999999999999999,"neg":-99999999999999999999})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"a","x":"99999999999999999999999"})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"a","jail ":1})", 0},
      // Field types.
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":null})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":5})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":["sshd"]})", 422},
      {Body::add, R"({"destination_ip":null,"jail":"sshd"})", 422},
      {Body::add, R"({"destination_ip":3221225991,"jail":"sshd"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd","description":5})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"sshd","description":""})", 0},
      // Jails that no agent could apply, and descriptions beyond the bound.
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":""})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"nginx-http_auth.v2"})", 0},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"_x"})", 0},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"9"})", 0},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":")" + std::string(64, 'j') + "\"}", 0},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":")" + std::string(65, 'j') + "\"}", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":")" + std::string(100000, 'j') + "\"}", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"ssh\nd"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"ssh\u001bd"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"ssh d"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"ssh/d"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"caf\u00e9"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":".hidden"})", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"-x"})", 422},
      {Body::add, R"(["192.0.2.7","a;b",null,null,null])", 422},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"j","description":")" + std::string(1024, 'd') + "\"}", 0},
      {Body::add, R"({"destination_ip":"192.0.2.7","jail":"j","description":")" + std::string(1025, 'd') + "\"}", 422},
      // IP networks.
      {Body::add, R"({"destination_ip":"2001:db8::1","jail":"j"})", 0},
      {Body::add, R"({"destination_ip":"10.0.0.0/255.0.0.0","jail":"j"})", 0},
      {Body::add, R"({"destination_ip":"1.2.3.4/33","jail":"j"})", 422},
      {Body::add, R"({"destination_ip":"10.0.0.0/255.0.255.0","jail":"j"})", 422},
      {Body::add, R"({"destination_ip":"10.0.0.0/8/8","jail":"j"})", 422},
      {Body::add, R"({"destination_ip":"10.0.0","jail":"j"})", 422},
      {Body::add, R"({"destination_ip":"10.0.0.01","jail":"j"})", 422},
      {Body::add, R"({"destination_ip":"","jail":"j"})", 422},
      // Date-times.
      {Body::add, R"({"destination_ip":"::1","jail":"j","expire_time":"2024-05-06T07:08:09Z"})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"j","expire_time":"2024-05-06 07:08:09+01:00"})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"j","expire_time":"2024-05-06T07:08:09.25+0100"})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"j","expire_time":null})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"j","expire_time":"2024-05-06T07:08:09"})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","expire_time":"2024-05-06"})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","expire_time":1714979289})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","expire_time":"-9999-01-01T00:00:00Z"})", 422},
      // Versions.
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":1,"minor":2,"patch":3}})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":[1,2,3]})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":null})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":1,"minor":2}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":1,"minor":2,"patch":1.0}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":1,"minor":2,"patch":1e0}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":1,"minor":2,"patch":-0.0}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":2147483648,"minor":0,"patch":0}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":-2147483649,"minor":0,"patch":0}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":9223372036854775808,"minor":0,"patch":0}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":99999999999999999999,"minor":0,"patch":0}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":2147483647,"minor":-2147483648,"patch":-0}})", 0},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":"1","minor":2,"patch":3}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":{"major":1,"minor":2,"patch":3,"major":1}})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":[1,2]})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":[1,2,3,4]})", 400},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":"1.2.3"})", 422},
      {Body::add, R"({"destination_ip":"::1","jail":"j","version":true})", 422},
      // RemoveRequest.
      {Body::remove, R"({"destination_ip":"::1"})", 0},
      {Body::remove, R"({"destination_ip":"::1","jail":"ignored here"})", 0},
      {Body::remove, R"(["::1",null])", 0},
      {Body::remove, R"(["::1",[0,0,1]])", 0},
      {Body::remove, R"(["::1"])", 422},
      {Body::remove, R"(["::1",null,null])", 400},
      {Body::remove, R"({})", 422},
      {Body::remove, R"({"destination_ip":"::1::"})", 422},
      // ListChangesRequest.
      {Body::list, R"({})", 0},
      {Body::list, R"([null])", 0},
      {Body::list, R"([[1,2,3]])", 0},
      {Body::list, R"({"version":{"patch":3,"minor":2,"major":1}})", 0},
      {Body::list, R"([])", 422},
      {Body::list, R"([null,null])", 400},
      {Body::list, R"({"version":[1,2,3,4]})", 400},
      {Body::list, "null", 422},
      {Body::list, R"({"version":1})", 422},
      // "confirm" is an unknown key to a listing that does not wait...
      {Body::list, R"({"confirm":"1"})", 0},
      {Body::list, R"({"confirm":[1],"confirm":[2]})", 0},
      // ...and read by one that waits: the record's own rules first, then the list.
      {Body::waiting_list, R"({})", 0},
      {Body::waiting_list, R"([null])", 0},
      {Body::waiting_list, R"({"confirm":null})", 0},
      {Body::waiting_list, R"({"confirm":[]})", 0},
      {Body::waiting_list, R"({"confirm":[-1,9223372036854775807],"version":[1,2,3]})", 0},
      {Body::waiting_list, R"([null,[1]])", 400},
      {Body::waiting_list, R"({"version":1,"confirm":"x"})", 422},
      {Body::waiting_list, R"({"confirm":"1"})", 422},
      {Body::waiting_list, R"({"confirm":[1.5]})", 422},
      {Body::waiting_list, R"({"confirm":["1"]})", 422},
      {Body::waiting_list, R"({"confirm":[null]})", 422},
      {Body::waiting_list, R"({"confirm":[9223372036854775808]})", 422},
      {Body::waiting_list, R"({"confirm":[1],"confirm":[2]})", 422},
      {Body::waiting_list, R"({"confirm":[1,]})", 400},
      // ConfirmRequest.
      {Body::confirm, R"({"ids":[]})", 0},
      {Body::confirm, R"([[],null])", 0},
      {Body::confirm, R"([[]])", 422},
      {Body::confirm, R"([[],null,null])", 400},
      {Body::confirm, R"({})", 422},
      {Body::confirm, R"({"ids":null})", 422},
      {Body::confirm, R"({"ids":[1.5]})", 422},
      {Body::confirm, R"({"ids":[1.0]})", 422},
      {Body::confirm, R"({"ids":[1E2]})", 422},
      {Body::confirm, R"({"ids":["1"]})", 422},
      {Body::confirm, R"({"ids":[null]})", 422},
      {Body::confirm, R"({"ids":[[1]]})", 422},
      {Body::confirm, R"({"ids":{"0":1}})", 422},
      {Body::confirm, R"({"ids":"1,2"})", 422},
      {Body::confirm, R"({"ids":[9223372036854775808]})", 422},
      {Body::confirm, R"({"ids":[-9223372036854775809]})", 422},
      {Body::confirm, R"({"ids":[18446744073709551616]})", 422},
      {Body::confirm, R"({"ids":[1],"ids":[1]})", 422},
      {Body::confirm, R"({"ids":[1,]})", 400},
      // Nesting depth.
      {Body::add, nested(kMaxJsonDepth - 1), 0},
      {Body::add, nested_objects(kMaxJsonDepth - 1), 0},
      {Body::add, nested(kMaxJsonDepth + 1), 400},
      {Body::add, nested_objects(kMaxJsonDepth + 1), 400},
      {Body::add, nested(100000), 400},
      {Body::confirm, R"({"ids":)" + std::string(5000, '[') + std::string(5000, ']') + "}", 400},
  };
  // A repeated key is refused only where the decoder knows it: two "confirm" members pass in a
  // plain listing and are a 422 in a waiting one. The waiting listing takes "confirm" from the
  // object form alone, so its array with a second element is a 400, the same as for the plain one.
  for (const auto& c : cases) {
    // The body is cut in the message because some rows run past 100,000 characters. EXPECT rather
    // than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(status_of(c.kind, c.body), c.status) << "body: " << c.body.substr(0, 200);
  }
}

TEST(Bodies, AddRequestObjectAndArrayFormsAgree) {
  auto minimal = decode_add_request(R"({"destination_ip":"192.0.2.7","jail":"sshd"})");
  // ASSERT stops the test here, as the lines below dereference the outcome.
  ASSERT_TRUE(minimal) << minimal.error().reason;
  EXPECT_EQ(minimal->destination_ip, ip("192.0.2.7"));
  EXPECT_EQ(minimal->jail, "sshd");
  EXPECT_FALSE(minimal->expire_time);
  EXPECT_FALSE(minimal->description);
  EXPECT_FALSE(minimal->version);

  const std::string object = R"({
    "version": {"major": 1, "minor": 22, "patch": -3},
    "description": "brute force \"ssh\" \u00e9\n",
    "ja\u0069l": "recidive",
    "expire_time": "2024-05-06 07:08:09.1234569+01:00",
    "unknown": {"a": [1, {"b": null}]},
    "destination_ip": "192.168.1.5/255.255.255.0"
  })";
  // Shows the positions: network, jail, expiry, description, version. The version inside is itself
  // an array, in the order major, minor, patch. The two raw literals are joined into one text.
  const std::string array =
      R"(["192.168.1.5/24", "recidive", "2024-05-06T06:08:09.123456Z",)"
      R"( "brute force \"ssh\" \u00e9\n", [1, 22, -3]])";
  for (const std::string& body : {object, array}) {
    auto r = decode_add_request(body);
    ASSERT_TRUE(r) << r.error().reason;
    EXPECT_EQ(r->destination_ip.to_string(), "192.168.1.5/24");  // host bits kept
    EXPECT_EQ(r->jail, "recidive");
    ASSERT_TRUE(r->expire_time);
    EXPECT_EQ(*r->expire_time, when("2024-05-06T06:08:09.123456Z"));
    EXPECT_EQ(r->description, "brute force \"ssh\" \xc3\xa9\n");
    EXPECT_EQ(r->version, (ClientVersion{1, 22, -3}));
  }
}

// Control characters other than U+0000 are allowed in a description when escaped, unlike in a
// jail, where the table refuses them.
TEST(Bodies, TextKeepsEveryCharacter) {
  auto r = decode_add_request(R"({"destination_ip":"::1","jail":"j","description":"a\u0001b\/c\\d\ud83d\ude00"})");
  ASSERT_TRUE(r) << r.error().reason;
  // The surrogate pair d83d de00 is one character, U+1F600, and comes out as four UTF-8 bytes. The
  // literal is split after \x01 because the b that follows would otherwise be read as part of the
  // hex escape.
  EXPECT_EQ(r->description, "a\x01" "b/c\\d\xf0\x9f\x98\x80"s);
}

TEST(Bodies, OtherRecords) {
  auto remove = decode_remove_request(R"({"destination_ip":"2001:db8::1"})");
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->destination_ip, ip("2001:db8::1"));
  // An address without a prefix stands for the single host, which for IPv6 is a prefix of 128.
  EXPECT_EQ(remove->destination_ip.prefix, 128);
  EXPECT_FALSE(remove->version);

  // Array and object forms may be mixed from level to level: here the record is an array and its
  // version an object, while the confirmation below has them the other way round.
  auto list = decode_list_changes_request(R"([{"major":0,"minor":0,"patch":7}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->version, (ClientVersion{0, 0, 7}));

  // Covers both ends of the signed 64-bit range, a negative id, a repeat and -0, which is read as
  // plain 0.
  auto confirm = decode_confirm_request(
      R"({"ids":[5,-1,5,9223372036854775807,-9223372036854775808,-0],"version":[3,2,1]})");
  ASSERT_TRUE(confirm) << confirm.error().reason;
  EXPECT_EQ(confirm->ids,
            (std::vector<std::int64_t>{5, -1, 5, INT64_MAX, INT64_MIN, 0}));  // order and repeats kept
  EXPECT_EQ(confirm->version, (ClientVersion{3, 2, 1}));

  // A waiting listing's confirmations, in order and with repeats; none read without a wait.
  const std::string carried = R"({"confirm":[7,-2,7],"version":[1,2,3]})";
  // The array of confirmations comes before the version in this body, so reading one must not lose
  // the other.
  auto waiting = decode_waiting_list_changes_request(carried);
  ASSERT_TRUE(waiting) << waiting.error().reason;
  EXPECT_EQ(waiting->confirm, (std::vector<std::int64_t>{7, -2, 7}));
  EXPECT_EQ(waiting->version, (ClientVersion{1, 2, 3}));
  // Null and an empty list are kept apart: null leaves the member unset, while [] gives a list
  // that is present and has no ids.
  EXPECT_FALSE(decode_waiting_list_changes_request(R"({"confirm":null})")->confirm);
  EXPECT_EQ(decode_waiting_list_changes_request(R"({"confirm":[]})")->confirm, std::vector<std::int64_t>{});
  // The same body through the plain decoder: it is accepted, but "confirm" is skipped as unknown
  // and stays unset.
  EXPECT_FALSE(decode_list_changes_request(carried)->confirm);
}

TEST(Bodies, LargeBodyThenSmallOnes) {
  // The per-thread parser grows for a large body and is replaced afterwards.
  const std::string text(1024 * 1024 - 100, 'x');
  // The text is in an unknown member, so the parser has to go through all of it though nothing of
  // it is kept. The wrapping adds 48 characters, which leaves the body 52 bytes short of 1 MiB.
  const std::string large = R"({"destination_ip":"::1","jail":"j","skipped":")" + text + "\"}";
  // The second round sends the large body after small ones, so the parser has to grow again from
  // whatever state they left.
  for (int round = 0; round < 2; ++round) {
    auto r = decode_add_request(large);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->jail, "j");
    auto small = decode_confirm_request(R"({"ids":[1,2,3]})");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->ids.size(), 3u);
    // Checked after a large and a small body, since a parser that was grown or replaced without
    // its depth limit would accept this one.
    EXPECT_EQ(status_of(Body::add, nested(kMaxJsonDepth + 1)), 400u);  // depth bound survives
    // The copy the parser reads is reused: a body cut short after a longer one is read
    // to its own end, never into what the longer one left behind.
    const std::string whole = R"({"destination_ip":"::1","jail":"jail"})";
    ASSERT_TRUE(decode_add_request(whole));
    // Same length as the body before and different in one letter, so a result of "jail" would mean
    // that the earlier bytes were read again.
    auto other = decode_add_request(R"({"destination_ip":"::1","jail":"pail"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->jail, "pail");
    // Only the closing brace is missing. The previous body had the same length and ended in that
    // brace, so a parser that read one byte too far would find it in the reused copy and accept
    // the record.
    EXPECT_EQ(status_of(Body::add, whole.substr(0, whole.size() - 1)), 400u);
  }
}

TEST(Bodies, RefusalsSayWhat) {
  auto missing = decode_add_request(R"({"destination_ip":"::1"})");
  ASSERT_FALSE(missing);
  // The name is looked for with its quotes, so the reason must name the member itself and not just
  // contain the word. The rest of the wording is left free.
  EXPECT_NE(missing.error().reason.find("\"jail\""), std::string::npos) << missing.error().reason;
  // 2.5 is valid JSON but no integer. The refusal has to give the path from the record down,
  // "version.minor", because "minor" alone would not say where the member stands.
  auto nested_field = decode_list_changes_request(R"({"version":{"major":1,"minor":2.5,"patch":3}})");
  ASSERT_FALSE(nested_field);
  EXPECT_NE(nested_field.error().reason.find("\"version.minor\""), std::string::npos)
      << nested_field.error().reason;
}

}  // namespace
}  // namespace qv::server
