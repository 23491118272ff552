// service_settings.h
//
// How the service reaches its database (server type, driver, names, login, host, port,
// time-out) and the connection string made from it, plus the settings bundle sent to clients.
//
//   ServiceDbConfig db;
//   db.Deserialize(config);                              // the keys stand in the config object
//   std::string conn = db.GenerateConnectionString();    // UTF-8, values quoted where needed
//
// The password is part of the record: never log a record or a connection string.
// Plain values: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/err_info.h"
#include "base/json_value.h"

namespace VelmarDbServiceCommon {

enum class DbServerType : uint32_t { Undefined = 0, SqlServer = 1, Postgresql = 2 };

const std::wstring& DbServerTypeToStr(DbServerType value);
DbServerType StrToDbServerType(std::wstring_view name);  // 0 for an unknown name

struct ServiceDbConfig {
  DbServerType DbType = DbServerType::Postgresql;
  std::wstring Driver;  // SqlServer only
  std::wstring DbName;
  std::wstring DbUser;
  std::wstring DbPassword;
  std::wstring DbHost;
  uint32_t DbPort = 5432;
  uint32_t DbConnectionTimeout = 2;  // seconds

  ErrInfo Serialize(JSON::Value& out) const;
  // A missing "DbType" gives Undefined; other missing or mistyped keys keep their fields.
  ErrInfo Deserialize(const JSON::Value& in);
  // True when the type lacks what it needs to connect; the password is never required.
  bool IsEmpty() const;
  // libpq keyword/value or ODBC form by type, empty for any other type (or unencodable text).
  std::string GenerateConnectionString() const;
};

struct ServiceSettings {
  ServiceDbConfig service_db_config;
  std::wstring root_path;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

// A connection-string value as the grammar needs it: plain values unchanged.
std::string QuotePgValue(const std::string& value);    // '...' with \ and ' escaped
std::string QuoteOdbcValue(const std::string& value);  // {...} with } doubled, braced input too

}  // namespace VelmarDbServiceCommon
