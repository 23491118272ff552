/*
 * Pins the exact SQL text and bytes of the conversions with fixed inputs, without a database.
 * Absent, empty, odd-length and non-hex inputs have fixed results too, and callers can rely on
 * them. The last test builds connection parameters but opens no session.
 */
#include "dbengine/sql_values.h"

#include <gtest/gtest.h>

#include "dbengine/db_engine_base.h"

namespace DbEngine {
namespace {

using VelmarDbServiceCommon::DbServerType;
using Bytes = std::vector<uint8_t>;

// The three bytes cover a zero, a byte with two letters and one that needs a leading zero. Empty
// input gives NULL for each type, without quotes or prefix.
TEST(SqlValuesTest, BytesToHexByServerType) {
  const Bytes bytes{0, 171, 15};
  EXPECT_EQ(BytesToHex(DbServerType::Postgresql, bytes), L"'\\x00ab0f'");
  EXPECT_EQ(BytesToHex(DbServerType::SqlServer, bytes), L"0x00ab0f");
  EXPECT_EQ(BytesToHex(DbServerType::Undefined, bytes), L"00ab0f");
  for (auto type : {DbServerType::Undefined, DbServerType::SqlServer, DbServerType::Postgresql})
    EXPECT_EQ(BytesToHex(type, {}), L"NULL");
}

TEST(SqlValuesTest, HexToBytes) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"\\x00ab0f", {0, 171, 15}}, {"00ab0f", {0, 171, 15}}, {"abc", {171, 12}}, {"", {}},
      {"0x12", {0, 18}},  // "0x" is no prefix: its piece reads as 0
      {"zz1g", {0, 1}},   // no digits give 0; reading stops at a non-digit
  };
  for (const auto& c : cases) EXPECT_EQ(HexToBytes(c.text), c.bytes) << c.text;
}

// UnDoubleMarks takes back DoubleMarks, yet also accepts text that was not doubled: the lone mark
// in a'b stays.
TEST(SqlValuesTest, Apostrophes) {
  EXPECT_EQ(DoubleMarks(L"it's"), L"it''s");
  EXPECT_EQ(DoubleMarks(L"''"), L"''''");
  EXPECT_EQ(UnDoubleMarks(L"''''"), L"''");
  EXPECT_EQ(UnDoubleMarks(L"'''"), L"''");
  EXPECT_EQ(UnDoubleMarks(L"a'b"), L"a'b");
  EXPECT_EQ(OptionalStringToString(std::nullopt), L"NULL");
  EXPECT_EQ(OptionalStringToString(L""), L"''");
  EXPECT_EQ(OptionalStringToString(L"a'b"), L"'a''b'");
}

// Zero is a value and not an absence, for times as for numbers. 4294967295 is the largest
// uint32_t, which a signed 32-bit conversion would print as -1.
TEST(SqlValuesTest, NumbersTimesAndIds) {
  EXPECT_EQ(OptionalDateTimeToString(0), L"'1970-01-01 00:00:00.000'");
  EXPECT_EQ(OptionalDateTimeToString(1500), L"'1970-01-01 00:00:01.500'");
  EXPECT_EQ(OptionalDateTimeToString(std::nullopt), L"NULL");
  EXPECT_EQ(OptionalToString(0u), L"0");
  EXPECT_EQ(OptionalToString(4294967295u), L"4294967295");
  EXPECT_EQ(OptionalToString(std::nullopt), L"NULL");
  EXPECT_EQ(JoinIdsForQuery({12, 15, 20}), "12,15,20");
  EXPECT_EQ(JoinIdsForQuery({7}), "7");
  EXPECT_EQ(JoinIdsForQuery({}), "");
}

// The connection string is set before the first check, so the throw comes from the server type
// alone. Comparing factory addresses shows that both calls reach the same soci object.
TEST(SqlValuesTest, ConnectionParametersOnlyForPostgresql) {
  DbSettings settings;
  settings.server_type = DbServerType::SqlServer;
  settings.connection_string = "host=h dbname=d";
  EXPECT_THROW(GetConnectionParameters(settings), std::exception);
  EXPECT_THROW(GetFactoryByType(DbServerType::Undefined), std::exception);
  settings.server_type = DbServerType::Postgresql;
  const auto params = GetConnectionParameters(settings);
  EXPECT_EQ(params.get_connect_string(), "host=h dbname=d");
  EXPECT_EQ(params.get_factory(), &GetFactoryByType(DbServerType::Postgresql));
}

}  // namespace
}  // namespace DbEngine
