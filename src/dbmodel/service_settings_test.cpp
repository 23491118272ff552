/*
 * Tests the connection strings in two ways: against exact texts, and by parsing them back and
 * comparing the result with the settings they came from. PostgreSQL strings go to libpq's own
 * PQconninfoParse and ODBC strings to ParseOdbc, so no server is needed. Hand-picked awkward
 * values come first, then pseudo-random ones drawn from alphabets full of delimiters. The last
 * test turns to completeness and the JSON form.
 */
#include "dbmodel/service_settings.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <random>
#include <string>

#include "base/utfconv.h"
#include "dbmodel/testing/json_text.h"
#include "dbmodel/testing/odbc_conn_string.h"

namespace {

using namespace VelmarDbServiceCommon;
using testing_dbmodel::ReadError;
using testing_dbmodel::Text;

// Type and port are left at the record's defaults, Postgresql and 5432, which the expected texts
// below rely on.
ServiceDbConfig Pg(const std::wstring& name, const std::wstring& user, const std::wstring& password,
                   const std::wstring& host) {
  ServiceDbConfig c;
  c.DbName = name;
  c.DbUser = user;
  c.DbPassword = password;
  c.DbHost = host;
  return c;
}

// The fields libpq's own parser reads from the string; "!" plus its message when it refuses it.
std::map<std::string, std::string> LibpqFields(const std::string& conn) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conn.c_str(), &error);
  std::map<std::string, std::string> fields;
  if (!options) {
    // The message belongs to libpq and has to be copied before PQfreemem releases it; a null one
    // means that memory ran out.
    fields["!"] = error ? error : "no memory";
    PQfreemem(error);
    return fields;
  }
  // The array ends at a null keyword and lists the options libpq knows, given or not. Skipping
  // null values leaves just those set by the string, which the count in ExpectLibpqReads depends
  // on.
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val) fields[o->keyword] = o->val;
  PQconninfoFree(options);
  return fields;
}

void ExpectLibpqReads(const ServiceDbConfig& c) {
  const std::string conn = c.GenerateConnectionString();
  const auto fields = LibpqFields(conn);
  const std::map<std::string, std::string> expected = {
      {"dbname", text::UTF16_UTF8(c.DbName)},
      {"user", text::UTF16_UTF8(c.DbUser)},
      {"host", text::UTF16_UTF8(c.DbHost)},
      {"port", std::to_string(c.DbPort)},
  };
  for (const auto& [key, value] : expected) {
    const auto it = fields.find(key);
    // ASSERT leaves the function here, so the end iterator is not dereferenced below.
    ASSERT_NE(it, fields.end()) << key << " missing in " << conn;
    EXPECT_EQ(it->second, value) << key << " in " << conn;
  }
  if (c.DbPassword.empty()) EXPECT_EQ(fields.count("password"), 0u) << conn;
  else EXPECT_EQ(fields.at("password"), text::UTF16_UTF8(c.DbPassword)) << conn;
  // The count catches a value that spilled over into a setting of its own. A spill into an
  // existing key, as "x dbname=other" would cause, shows up in the comparisons above instead.
  EXPECT_EQ(fields.size(), c.DbPassword.empty() ? 4u : 5u) << conn;
}

TEST(ServiceDbConfigTest, PostgresqlStrings) {
  struct Case { ServiceDbConfig config; const char* text; };
  const Case cases[] = {
      {Pg(L"media", L"editor", L"", L"127.0.0.1"), "dbname=media user=editor host=127.0.0.1 port=5432"},
      {Pg(L"media", L"editor", L"s3cret", L"127.0.0.1"),
       "dbname=media user=editor password=s3cret host=127.0.0.1 port=5432"},
      // An empty user would take the next piece as its value.
      {Pg(L"media", L"", L"", L"db"), "dbname=media user='' host=db port=5432"},
      {Pg(L"a b", L"o'k", L"x dbname=other", L"c:\\d"),
       "dbname='a b' user='o\\'k' password='x dbname=other' host='c:\\\\d' port=5432"},
      {Pg(L"мир", L"u=v", L"", L"h"), "dbname=мир user=u=v host=h port=5432"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.GenerateConnectionString(), c.text);
    ExpectLibpqReads(c.config);
  }
}

TEST(ServiceDbConfigTest, LibpqReadsEveryValueBack) {
  const std::wstring values[] = {L"",  L" ", L"  lead", L"trail ", L"'", L"\\", L"=", L"a=b",
                                 L"x dbname=other", L"Пароль", L"tab\there", L"\\'", L"''", L"new\nline"};
  for (const auto& v : values) {
    ExpectLibpqReads(Pg(v.empty() ? L"n" : v, v, v, v.empty() ? L"h" : v));
  }
  // The fixed seed repeats the same values in each run. The generator's sequence is set by the C++
  // standard, unlike that of the library distributions, hence the plain remainder below.
  std::mt19937 rng(20261216);
  const std::wstring alphabet = L"ab =\\' \t;{}\"Жж";
  // The Cyrillic letters take two bytes each in UTF-8, so quoting byte by byte is tested on them
  // too.
  for (int i = 0; i < 300; ++i) {
    std::wstring parts[4];
    for (auto& p : parts) {
      // Lengths run from 0 to 7, so empty values turn up as well.
      const int n = static_cast<int>(rng() % 8);
      for (int k = 0; k < n; ++k) p += alphabet[rng() % alphabet.size()];
    }
    ServiceDbConfig c = Pg(parts[0], parts[1], parts[2], parts[3]);
    // Ports can exceed 65535 here; PQconninfoParse only splits the string and does not judge the
    // number.
    c.DbPort = rng() % 70000;
    ExpectLibpqReads(c);
  }
}

ServiceDbConfig Sql(const std::wstring& driver, const std::wstring& name, const std::wstring& user,
                    const std::wstring& password, const std::wstring& host) {
  // The port stays 5432 from Pg until a test sets another.
  ServiceDbConfig c = Pg(name, user, password, host);
  c.DbType = DbServerType::SqlServer;
  c.Driver = driver;
  return c;
}

// The string read back by the ODBC grammar gives every field exactly; a driver name already in
// braces is read without them.
void ExpectOdbcReads(const ServiceDbConfig& c) {
  const std::string conn = c.GenerateConnectionString();
  const auto fields = testing_dbmodel::ParseOdbc(conn);
  // "!" sorts before the letters, so on a parse error begin() is the entry with the message.
  ASSERT_EQ(fields.count("!"), 0u) << fields.begin()->second << " in " << conn;
  std::string driver = text::UTF16_UTF8(c.Driver);
  // Having braces is not enough: "{a}b}" is quoted anew and must read back whole. Only a driver
  // that stands unchanged in the string loses its outer braces and doubled "}", so "{a}}b}" is
  // expected as "a}b".
  if (driver.size() >= 2 && driver.front() == '{' && conn.starts_with("DRIVER=" + driver + ";")) {
    driver = driver.substr(1, driver.size() - 2);
    // The search goes on behind the brace that was kept, so "}}}}" shrinks to "}}" and not to a
    // single one.
    for (size_t at = driver.find("}}"); at != std::string::npos; at = driver.find("}}", at + 1))
      driver.erase(at, 1);
  }
  std::map<std::string, std::string> expected = {
      {"DRIVER", driver},
      {"SERVER", text::UTF16_UTF8(c.DbHost)},
      {"DATABASE", text::UTF16_UTF8(c.DbName)},
      {"UID", text::UTF16_UTF8(c.DbUser)},
      {"PWD", c.DbUser.empty() ? "" : text::UTF16_UTF8(c.DbPassword)},
      {"TRUSTED_CONNECTION", c.DbUser.empty() ? "yes" : "no"},
  };
  if (c.DbPort != 0) expected["PORT"] = std::to_string(c.DbPort);
  // Whole maps are compared, so a setting that slipped in from a value fails just as a wrong one
  // does.
  EXPECT_EQ(fields, expected) << conn;
}

TEST(ServiceDbConfigTest, OdbcStrings) {
  ServiceDbConfig c = Sql(L"{ODBC Driver 18 for SQL Server}", L"media", L"", L"", L"srv");
  // Port 0 keeps PORT out of the text, and the empty user selects the trusted form, which ends in
  // a space.
  c.DbPort = 0;
  EXPECT_EQ(c.GenerateConnectionString(),
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=srv;DATABASE=media;UID=;PWD=;Trusted_Connection=yes; ");
  c.DbPort = 1433;
  c.DbUser = L"editor";
  c.DbPassword = L"p;x";
  EXPECT_EQ(c.GenerateConnectionString(),
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=srv;PORT=1433;DATABASE=media;UID=editor;PWD={p;x};"
            "Trusted_Connection=no;");
  // A value that looks braced is still a value: braced again, never passed through.
  c.DbPassword = L"{a;b}";
  EXPECT_EQ(c.GenerateConnectionString(),
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=srv;PORT=1433;DATABASE=media;UID=editor;"
            "PWD={{a;b}}};Trusted_Connection=no;");

  struct Case { const char* value; const char* written; };
  // A space matters only at the edges, so "in side" stays plain. In the last row the three "}"
  // become six and the closing one makes seven, although the input already looked braced.
  const Case cases[] = {
      {"plain", "plain"}, {"", ""}, {"a}b", "{a}}b}"}, {"{x", "{{x}"}, {" edge", "{ edge}"},
      {"edge ", "{edge }"}, {"in side", "in side"}, {"{abc}", "{{abc}}}"}, {"{a}}b}", "{{a}}}}b}}}"},
  };
  for (const auto& k : cases) EXPECT_EQ(QuoteOdbcValue(k.value), k.written) << k.value;
}

TEST(ServiceDbConfigTest, OdbcGrammarReadsEveryValueBack) {
  const std::wstring values[] = {L"{abc}", L"{a;b}", L"{a}};PWD=x}", L"}", L"{", L"a;b", L" ",
                                 L"x;UID=root", L"Пароль", L"=", L"{}"};
  for (const auto& v : values) {
    ExpectOdbcReads(Sql(L"drv", v, L"u", v, v));
    // As a driver "{a}};PWD=x}" counts as already braced and passes unchanged, to be read as
    // "a};PWD=x"; in the other fields it is braced again.
    ExpectOdbcReads(Sql(v, L"d", L"u", L"p", L"h"));
    ExpectOdbcReads(Sql(L"{drv}", L"d", v, L"p", L"h"));
  }
  std::mt19937 rng(20261217);
  // "}" stands twice to make runs of closing braces, the hardest input for the doubling, more
  // frequent.
  const std::wstring alphabet = L"ab =;{}} Жx";
  for (int i = 0; i < 2000; ++i) {
    std::wstring parts[5];
    for (auto& p : parts) {
      const int n = static_cast<int>(rng() % 8);
      for (int k = 0; k < n; ++k) p += alphabet[rng() % alphabet.size()];
    }
    ServiceDbConfig c = Sql(parts[0], parts[1], parts[2], parts[3], parts[4]);
    // About a third of the rounds use port 0, so strings with and without PORT are both covered.
    c.DbPort = rng() % 3 == 0 ? 0 : rng() % 70000;
    ExpectOdbcReads(c);
  }
}

TEST(ServiceDbConfigTest, EmptinessAndJson) {
  ServiceDbConfig fresh;
  // The default type and port are not enough: name, host and user are still unset.
  EXPECT_TRUE(fresh.IsEmpty());
  EXPECT_EQ(fresh.DbType, DbServerType::Postgresql);
  ServiceDbConfig pg = Pg(L"d", L"u", L"", L"h");
  EXPECT_FALSE(pg.IsEmpty());
  pg.DbPort = 0;
  EXPECT_TRUE(pg.IsEmpty());
  ServiceDbConfig sql;
  sql.DbType = DbServerType::SqlServer;
  sql.DbName = L"d";
  sql.DbHost = L"h";
  // The type, name and host are there, but SqlServer also needs a driver; the empty user is no
  // obstacle.
  EXPECT_TRUE(sql.IsEmpty());
  sql.Driver = L"drv";
  EXPECT_FALSE(sql.IsEmpty());

  ServiceDbConfig undefined = Pg(L"d", L"u", L"p", L"h");
  // The mistyped name and the port of -1 raise no error and keep "d" and 5432, while the valid
  // host is taken.
  EXPECT_EQ(ReadError(undefined, LR"({"DbName":5,"DbPort":-1,"DbHost":"new"})"), L"");
  EXPECT_EQ(undefined.DbType, DbServerType::Undefined);  // missing type is not kept
  EXPECT_EQ(undefined.DbName, L"d");
  EXPECT_EQ(undefined.DbPort, 5432u);
  EXPECT_EQ(undefined.DbHost, L"new");
  EXPECT_TRUE(undefined.IsEmpty());
  EXPECT_EQ(undefined.GenerateConnectionString(), "");
  EXPECT_EQ(Text(undefined),
            LR"({"DbConnectionTimeout":2,"DbHost":"new","DbName":"d","DbPassword":"p","DbPort":5432,)"
            LR"("DbType":"Undefined","DbUser":"u","Driver":""})");

  ServiceSettings settings;
  settings.root_path = L"/old";
  settings.service_db_config.DbName = L"keep";
  EXPECT_EQ(ReadError(settings, LR"({})"), L"");
  EXPECT_EQ(settings.root_path, L"");
  EXPECT_EQ(settings.service_db_config.DbName, L"keep");
  // With no nested object nothing in it is read, so the type is kept too; an empty object in its
  // place would make it Undefined.
  EXPECT_EQ(settings.service_db_config.DbType, DbServerType::Postgresql);
  EXPECT_EQ(ReadError(settings, LR"({"root_path":"/r","service_db_config":{"DbType":"SqlServer"}})"), L"");
  EXPECT_EQ(settings.service_db_config.DbType, DbServerType::SqlServer);
  EXPECT_EQ(settings.root_path, L"/r");
  const std::wstring text = Text(settings);
  ServiceSettings back;
  EXPECT_EQ(ReadError(back, text), L"");
  EXPECT_EQ(Text(back), text);
}

}  // namespace
