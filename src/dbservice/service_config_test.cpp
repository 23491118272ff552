/*
 * Checks the settings structures from outside: their default JSON, reading with missing and
 * mistyped members, the reply limit, the login comparison and the initial word from the
 * environment. Most expectations rest on the built-in defaults, so the environment variable for
 * the initial word must be unset when the tests start. The one test that sets it removes it again
 * before it ends.
 */
#include "dbservice/service_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "jsonmsg/json_tcp_manager.h"

namespace VelmarDbService {
namespace {

JSON::Value Parse(const std::wstring& text) {
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. After a failed parse the test goes on with whatever v holds.
  JSON::Value v;
  EXPECT_TRUE(JSON::Value::Parse(text, v)) << text;
  return v;
}

TEST(ServiceConfigTest, DefaultsAndTheirJson) {
  ServiceConfigValue value;
  JSON::Value json;
  value.GetToJson(json);
  // The whole text is compared, so a new, renamed or removed member, or a changed default, has to
  // be carried over here. The database members appear among the service's own in name order, and
  // WordInFile must not appear.
  EXPECT_EQ(
      json.GetString(),
      L"{\"DbConnectionTimeout\":2,\"DbHost\":\"\",\"DbName\":\"\",\"DbPassword\":\"\",\"DbPoolSize\":20,\"DbPort\":5432,"
      L"\"DbType\":\"Postgresql\",\"DbUser\":\"\",\"DescriptorReserve\":64,\"Driver\":\"\",\"IpAddr\":\"127.0.0.1\","
      L"\"LocalRootPath\":\"\",\"LoginDescriptorShare\":64,\"MaxClients\":1000,\"MaxDbWorkers\":9,"
      L"\"MaxDbWorkersPerTable\":8,\"MaxDownloadBytes\":16777216,\"MaxEndedConnections\":1024,"
      L"\"MaxPendingTextBytes\":268435456,\"MaxPendingTreeBytes\":1073741824,"
      L"\"MaxReplyBytes\":33554432,\"MaxRequestItems\":10000,\"MaxSubscriptions\":20000,"
      L"\"MaxSubscriptionsPerClient\":1000,\"MaxSyncMasterLeases\":10000,"
      L"\"MaxTextTreeBytes\":268435456,\"MaxUnauthenticated\":256,\"MaxUnauthenticatedPerAddress\":64,"
      L"\"RootPath\":\"\",\"SrvLogin\":\"pelur\",\"SrvPassword\":\"pelur\","
      L"\"StopTimeoutMs\":5000,\"TcpServerPort\":9345}");
  EXPECT_TRUE(value.IsPermanent());
  EXPECT_EQ(value.GetTypeId(), L"ServiceConfig");

  CacheConfigValue cache;
  // The same json is used again on purpose of the check's strictness: leftovers from the first
  // value would break the comparison below.
  cache.GetToJson(json);
  EXPECT_EQ(json.GetString(),
            L"{\"ActivePeriodBack\":7,\"ActivePeriodFront\":30,\"MaxSelectDays\":400,\"MaxSize\":1073741824,"
            L"\"MaxTimeHold\":2}");
}

TEST(ServiceConfigTest, ReadsMemberByMember) {
  struct Case {
    const wchar_t* json;
    uint32_t port;
    VelmarDbServiceCommon::DbServerType type;
    const wchar_t* login;
  };
  using T = VelmarDbServiceCommon::DbServerType;
  // Each row gives the JSON, then the port, database type and login expected after reading it. The
  // rows pair a usable member with a missing or unusable one, to show that one bad member does not
  // spoil the others.
  const Case cases[] = {
      {L"{\"TcpServerPort\":9000}", 9000, T::Undefined, L"pelur"},     // no DbType: Undefined
      {L"{\"TcpServerPort\":\"9000\"}", 9345, T::Undefined, L"pelur"}, // a text is not a port
      {L"{\"TcpServerPort\":-1,\"DbType\":\"Postgresql\"}", 9345, T::Postgresql, L"pelur"},
      {L"{\"SrvLogin\":5,\"DbType\":\"SqlServer\"}", 9345, T::SqlServer, L"pelur"},
      {L"{\"SrvLogin\":\"op\",\"DbType\":\"Oracle\"}", 9345, T::Undefined, L"op"},
  };
  for (const auto& c : cases) {
    // A fresh object for each row, since members absent from the JSON would otherwise keep the
    // previous row's values.
    ServiceConfig cfg;
    EXPECT_TRUE(cfg.SetFromJson(Parse(c.json)));
    EXPECT_EQ(cfg.TcpServerPort, c.port) << c.json;
    EXPECT_EQ(cfg.DbConfig.DbType, c.type) << c.json;
    EXPECT_EQ(cfg.SrvLogin, c.login) << c.json;
    EXPECT_EQ(cfg.IpAddr, L"127.0.0.1") << c.json;
    EXPECT_EQ(cfg.DbConfig.DbPort, 5432u) << c.json;
  }
  // From here one object is read into several times; each JSON names other members, and the checks
  // look at those just read.
  ServiceConfig cfg;
  EXPECT_TRUE(cfg.SetFromJson(Parse(L"{\"MaxDownloadBytes\":1024}")));
  EXPECT_EQ(cfg.MaxDownloadBytes, 1024u);
  EXPECT_TRUE(cfg.SetFromJson(Parse(L"{\"MaxClients\":3,\"MaxPendingTextBytes\":4096,\"MaxSyncMasterLeases\":\"9\"}")));
  EXPECT_EQ(cfg.MaxClients, 3u);
  EXPECT_EQ(cfg.MaxPendingTextBytes, 4096u);
  EXPECT_EQ(cfg.MaxSyncMasterLeases, 10000u);  // a text is not a count
  EXPECT_TRUE(cfg.SetFromJson(Parse(L"{\"MaxReplyBytes\":100,\"MaxSubscriptions\":7}")));
  EXPECT_EQ(cfg.MaxReplyBytes, 100u);
  EXPECT_EQ(cfg.MaxSubscriptions, 7u);
  EXPECT_TRUE(
      cfg.SetFromJson(Parse(L"{\"MaxTextTreeBytes\":1,\"MaxPendingTreeBytes\":2,\"MaxUnauthenticatedPerAddress\":3,"
                            L"\"MaxUnauthenticated\":4,\"LoginDescriptorShare\":5,\"MaxEndedConnections\":6}")));
  // Six different numbers, so a member read into the wrong field shows up as a changed order.
  EXPECT_EQ(std::vector<uint64_t>({cfg.MaxTextTreeBytes, cfg.MaxPendingTreeBytes, cfg.MaxUnauthenticatedPerAddress,
                                   cfg.MaxUnauthenticated, cfg.LoginDescriptorShare, cfg.MaxEndedConnections}),
            std::vector<uint64_t>({1, 2, 3, 4, 5, 6}));
  CacheConfig cache;
  // One read mixes a usable MaxSize and MaxSelectDays with a text for MaxTimeHold, which must stay
  // at its default of 2 days.
  EXPECT_TRUE(cache.SetFromJson(Parse(L"{\"MaxSize\":5,\"MaxTimeHold\":\"x\",\"MaxSelectDays\":9}")));
  EXPECT_EQ(cache.MaxSelectDays, 9u);
  EXPECT_EQ(cache.MaxSize, 5u);
  EXPECT_EQ(cache.MaxTimeHold, 2u);
}

// A reply a connection cannot queue would close it: the limit never passes what it may queue.
TEST(ServiceConfigTest, ReplyLimitStaysBelowWhatAConnectionMayQueue) {
  // Taken from the connection settings, not written as a number, so the test follows the limit the
  // code itself uses.
  const uint64_t queue = Network::JsonConnectionSettings().sendQueueLimit;
  ServiceConfig cfg;
  EXPECT_LT(cfg.ReplyLimit(), queue);  // the default, with room for pushes queued meanwhile
  EXPECT_EQ(cfg.ReplyLimit(), cfg.MaxReplyBytes);
  // No bound, one byte too many and the largest possible value must all end at the queue limit.
  // The last would also reveal a sum that wraps around.
  for (uint64_t most : {uint64_t{0}, queue + 1, ~uint64_t{0}}) {
    cfg.MaxReplyBytes = most;
    EXPECT_EQ(cfg.ReplyLimit(), queue) << most;
  }
  cfg.MaxReplyBytes = 1000;
  EXPECT_EQ(cfg.ReplyLimit(), 1000u);
}

TEST(ServiceConfigTest, ValidateLoginIsExact) {
  ServiceConfig cfg;
  struct Case {
    const wchar_t* login;
    const wchar_t* password;
    bool ok;
  };
  // The one-letter-short and one-letter-long passwords share their whole common part with the
  // right one, so only the length tells them apart. The empty pair must fail against the non-empty
  // default.
  const Case cases[] = {
      {L"pelur", L"pelur", true},   {L"pelur", L"Pelur", false},  // letter case counts
      {L"pelur", L"pelu", false},   {L"pelur", L"pelurr", false}, {L"", L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg.ValidateLogin(c.login, c.password), c.ok) << c.login << "/" << c.password;
  cfg.SrvLogin.clear();
  cfg.SrvPassword.clear();
  EXPECT_TRUE(cfg.ValidateLogin(L"", L""));  // two empty texts are equal
  // The length 2 is passed explicitly, as the constructor would otherwise stop at the zero
  // character. That character equals the 0 read past the end of "a", so this fails if the lengths
  // are left out of the comparison.
  EXPECT_FALSE(ConstantTimeEquals(std::wstring(L"a\0", 2), L"a"));
}

TEST(ServiceConfigTest, DeploymentWordFromTheEnvironment) {
  // The last argument 1 replaces a value already set. This must come before the object is
  // constructed, because the field defaults read the variable at that moment.
  setenv(kInitialServiceWordVariable, "station-word", 1);
  ServiceConfig cfg;
  EXPECT_EQ(cfg.SrvLogin, L"station-word");
  EXPECT_EQ(cfg.SrvPassword, L"station-word");
  // An empty variable is still set, which is a different case from the unset one checked last.
  setenv(kInitialServiceWordVariable, "", 1);
  EXPECT_EQ(InitialServiceWord(), L"pelur");
  // Later tests in the same process construct ServiceConfig too and expect the built-in word.
  unsetenv(kInitialServiceWordVariable);
  EXPECT_EQ(ServiceConfig().SrvLogin, L"pelur");
}

}  // namespace
}  // namespace VelmarDbService
