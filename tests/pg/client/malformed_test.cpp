// Decoders given values of the right type but the wrong binary shape fail cleanly,
// reading no byte past the value (run under ASan).

#include "pg/rows.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv::pg {
namespace {

template <class T>
std::string decode(Oid type, const std::string& bytes) {
  // A heap copy of exactly the value's length, so an over-read is an ASan report.
  std::unique_ptr<char[]> data(new char[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  Cell cell{"v", 0, type, false, data.get(), int(bytes.size()), 0};
  auto r = detail::Decoder<T>::decode(cell);
  return r ? "ok" : r.error().text();
}

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

TEST(PgMalformed, WrongLengthsAndShapesAreErrors) {
  EXPECT_EQ(decode<std::int64_t>(oid::int8, std::string(7, '\0')), "column \"v\" (index 0): malformed bigint value (7 bytes)");
  EXPECT_EQ(decode<std::int64_t>(oid::int8, std::string(9, '\0')), "column \"v\" (index 0): malformed bigint value (9 bytes)");
  EXPECT_EQ(decode<std::int32_t>(oid::int4, std::string(2, '\0')), "column \"v\" (index 0): malformed integer value (2 bytes)");
  EXPECT_EQ(decode<Timestamp>(oid::timestamptz, std::string(4, '\0')),
            "column \"v\" (index 0): malformed timestamp value (4 bytes)");

  std::string v4 = std::string("\x02\x20\x00\x04\xc0\x00\x02\x07", 8);
  EXPECT_EQ(decode<IpNetwork>(oid::inet, v4), "ok");
  for (const std::string& bad : {
           v4.substr(0, 7),                                      // short
           std::string("\x03\x20\x00\x04", 4) + v4.substr(4),    // v6 family, 4 bytes
           std::string("\x02\x21\x00\x04", 4) + v4.substr(4),    // prefix 33
           std::string("\x02\x20\x02\x04", 4) + v4.substr(4),    // is_cidr 2
           std::string("\x02\x20\x00\x10", 4) + v4.substr(4),    // says 16 bytes
           std::string("\x0a\x20\x00\x04", 4) + v4.substr(4),    // AF_INET6 of the host, not PostgreSQL's
       }) {
    EXPECT_NE(decode<IpNetwork>(oid::inet, bad).find("malformed inet value"), std::string::npos)
        << decode<IpNetwork>(oid::inet, bad);
  }

  std::string head = be32(1) + be32(0) + be32(oid::int8) + be32(2) + be32(1);
  std::string elem = be32(8) + std::string(8, '\x01');
  EXPECT_EQ(decode<std::vector<std::int64_t>>(oid::int8_array, head + elem + elem), "ok");
  for (const std::string& bad : {
           head + elem,                                   // one element short
           head + elem + elem + "x",                      // trailing byte
           head + elem + be32(4) + std::string(4, '\0'),  // a 4-byte element
           head.substr(0, 16),                            // header cut
           be32(1) + be32(0) + be32(oid::int4) + be32(1) + be32(1) + be32(4) + be32(5),  // int4 elements
           head + elem + be32(0x7fffffff),                // huge element length
       }) {
    EXPECT_NE(decode<std::vector<std::int64_t>>(oid::int8_array, bad).find("malformed bigint[] value"), std::string::npos);
  }
  // A count far beyond the bytes present must not allocate or read for it.
  EXPECT_NE(decode<std::vector<std::int64_t>>(oid::int8_array, be32(1) + be32(0) + be32(oid::int8) + be32(0x7fffffff) + be32(1))
                .find("malformed"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::pg
