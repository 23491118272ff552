// sql_values.h
//
// The pieces of SQL that server-made values become (decimal numbers, "NULL", UTC date-time
// literals, bytea hex literals, id lists), the apostrophe helpers, the hex reading of bytea
// columns, and the soci backend and connection parameters of a database session.
//
//   std::wstring v = OptionalDateTimeToString(1500);     // '1970-01-01 00:00:01.500'
//   std::wstring b = BytesToHex(DbServerType::Postgresql, {0, 171, 15});   // '\x00ab0f'
//
// Client texts never become SQL through these: the engine binds them as parameters.
// Stateless: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/soci_include.h"
#include "dbmodel/service_settings.h"

namespace DbEngine {

struct DbSettings;

// soci's PostgreSQL backend for type 2; any other type throws a plain std::exception.
const soci::backend_factory& GetFactoryByType(VelmarDbServiceCommon::DbServerType type);
soci::connection_parameters GetConnectionParameters(const DbSettings& settings);
soci::connection_parameters GetConnectionParameters(const soci::backend_factory& factory,
                                                    const std::string& connection_string);

// "NULL" for no bytes; '\x..' for PostgreSQL, 0x.. for the other server, bare digits else.
std::wstring BytesToHex(VelmarDbServiceCommon::DbServerType type, const std::vector<uint8_t>& bytes);
// Pairs of hex digits after an optional "\x"; never fails (no digits give 0).
std::vector<uint8_t> HexToBytes(const std::string& text);
std::wstring DoubleMarks(const std::wstring& text);
std::wstring UnDoubleMarks(const std::wstring& text);
std::wstring OptionalStringToString(const std::optional<std::wstring>& value);
// UTC milliseconds as '%Y-%m-%d %H:%M:%S.mmm', or "NULL".
std::wstring OptionalDateTimeToString(const std::optional<int64_t>& ms);
std::wstring OptionalToString(const std::optional<uint32_t>& value);
std::string JoinIdsForQuery(const std::vector<uint32_t>& ids);

}  // namespace DbEngine
