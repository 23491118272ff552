/*
 * Reads and writes the database settings through field tables and builds the connection string
 * from them. One table per record serves both directions, so a key is stated once.
 * GenerateConnectionString picks the grammar by DbType and sends text values through UTF-8
 * conversion and then the quoting of that grammar, which keeps a delimiter inside a value from
 * starting another setting. It does not ask IsEmpty, so an incomplete record still gives a string
 * if its type is known.
 */
#include "dbmodel/service_settings.h"

#include <exception>

#include "base/enum_convert.h"
#include "base/json_fields.h"
#include "base/utfconv.h"

namespace VelmarDbServiceCommon {

const cmn::EnumConvert<DbServerType> DB_SERVER_TYPE_CONV({
    {DbServerType::Undefined, L"Undefined"},
    {DbServerType::SqlServer, L"SqlServer"},
    {DbServerType::Postgresql, L"Postgresql"},
});

const std::wstring& DbServerTypeToStr(DbServerType value) { return DB_SERVER_TYPE_CONV.ToStr(value); }
DbServerType StrToDbServerType(std::wstring_view name) {
  return DB_SERVER_TYPE_CONV.FromStr(name, DbServerType::Undefined);
}

namespace {

using namespace cmn::Fields;

constexpr EnumBinding<DbServerType> DbServerTypeString{DbServerType::Undefined, &DbServerTypeToStr,
                                                       &StrToDbServerType};

// Only DbType lacks Policy::Keep, so a partial config resets the type but leaves defaults such as
// port 5432 in place.
constexpr Field<ServiceDbConfig> kDbConfigFields[] = {
    Enum<&ServiceDbConfig::DbType, &DbServerTypeString>(L"DbType"),
    Member<&ServiceDbConfig::Driver>(L"Driver", Policy::Keep),
    Member<&ServiceDbConfig::DbName>(L"DbName", Policy::Keep),
    Member<&ServiceDbConfig::DbUser>(L"DbUser", Policy::Keep),
    Member<&ServiceDbConfig::DbPassword>(L"DbPassword", Policy::Keep),
    Member<&ServiceDbConfig::DbHost>(L"DbHost", Policy::Keep),
    Member<&ServiceDbConfig::DbPort>(L"DbPort", Policy::Keep),
    Member<&ServiceDbConfig::DbConnectionTimeout>(L"DbConnectionTimeout", Policy::Keep),
};

// An absent service_db_config is no error and leaves the nested record as it was; an absent
// root_path is emptied.
constexpr Field<ServiceSettings> kServiceSettingsFields[] = {
    Member<&ServiceSettings::root_path>(L"root_path"),
    Nested<&ServiceSettings::service_db_config>(L"service_db_config", nullptr),
};

// '=' is not in the set: libpq splits at the first one, so "user=u=v" gives the value "u=v"
// without quotes.
bool IsPgSpecial(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\'' ||
         c == '\\';
}

// Already in braces with every inner "}" doubled: a driver name written the way drivers are
// named ("{ODBC Driver 18 for SQL Server}"). Only the driver may come so; any other value is
// braced whatever it looks like, or a password "{a;b}" would reach the driver as "a;b".
bool IsBracedOdbcValue(const std::string& v) {
  if (v.size() < 2 || v.front() != '{' || v.back() != '}') return false;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] != '}') continue;
    // The doubled brace must lie wholly inside. In "{a}}" the second "}" is the closing one, so
    // the first stands alone and the text is refused; "{a}}b}" passes.
    if (i + 2 >= v.size() || v[i + 1] != '}') return false;
    ++i;
  }
  return true;
}

}  // namespace

std::string QuotePgValue(const std::string& value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && !IsPgSpecial(c);
  if (plain) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string QuoteOdbcValue(const std::string& value) {
  // Returning here also makes front() and back() below valid.
  if (value.empty()) return value;
  const bool plain = value.find_first_of(";{}") == std::string::npos && value.front() != ' ' &&
                     value.back() != ' ';
  if (plain) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    // Only "}" can end a braced value, so "{" stays single: "{a;b}" becomes "{{a;b}}}".
    if (c == '}') out += '}';
  }
  return out + "}";
}

ErrInfo ServiceDbConfig::Serialize(JSON::Value& out) const { return Write(*this, out, kDbConfigFields); }
ErrInfo ServiceDbConfig::Deserialize(const JSON::Value& in) { return Read(*this, in, kDbConfigFields); }

bool ServiceDbConfig::IsEmpty() const {
  switch (DbType) {
    case DbServerType::Postgresql:
      return DbName.empty() || DbHost.empty() || DbUser.empty() || DbPort == 0;
    // No user is needed here, since an empty one selects the trusted connection, and port 0 just
    // leaves PORT out.
    case DbServerType::SqlServer:
      return DbName.empty() || DbHost.empty() || Driver.empty();
    default:
      return true;
  }
}

std::string ServiceDbConfig::GenerateConnectionString() const {
  try {
    auto pg = [](const std::wstring& v) { return QuotePgValue(text::UTF16_UTF8(v)); };
    auto odbc = [](const std::wstring& v) { return QuoteOdbcValue(text::UTF16_UTF8(v)); };
    auto driver = [&](const std::wstring& v) {
      const std::string utf8 = text::UTF16_UTF8(v);
      return IsBracedOdbcValue(utf8) ? utf8 : QuoteOdbcValue(utf8);
    };
    std::string out;
    if (DbType == DbServerType::Postgresql) {
      out = "dbname=" + pg(DbName) + " user=" + pg(DbUser);
      if (!DbPassword.empty()) out += " password=" + pg(DbPassword);
      out += " host=" + pg(DbHost) + " port=" + std::to_string(DbPort);
    } else if (DbType == DbServerType::SqlServer) {
      out = "DRIVER=" + driver(Driver) + ";SERVER=" + odbc(DbHost);
      if (DbPort != 0) out += ";PORT=" + std::to_string(DbPort);
      out += ";DATABASE=" + odbc(DbName) + ";UID=" + odbc(DbUser) + ";PWD=";
      // Without a user the login is a trusted one, so a password left in the record is not
      // written; the PWD key itself stays, empty.
      if (!DbUser.empty()) out += odbc(DbPassword);
      out += DbUser.empty() ? ";Trusted_Connection=yes; " : ";Trusted_Connection=no;";
    }
    return out;
  } catch (const std::exception&) {
    return {};  // a value without a UTF-8 form cannot be passed on
  }
}

ErrInfo ServiceSettings::Serialize(JSON::Value& out) const { return Write(*this, out, kServiceSettingsFields); }
ErrInfo ServiceSettings::Deserialize(const JSON::Value& in) { return Read(*this, in, kServiceSettingsFields); }

}  // namespace VelmarDbServiceCommon
