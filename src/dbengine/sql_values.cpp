/*
 * Turns server values into SQL text and bytea text back into bytes, and picks the soci backend for
 * a session. An absent value becomes the bare word NULL, while present strings and times get their
 * quotes here, so callers add none. The choice of backend throws for a type other than PostgreSQL,
 * before a session could be opened.
 */
#include "dbengine/sql_values.h"

#include <cstdlib>
#include <exception>

#include "base/utfconv.h"
#include "dbengine/db_engine_base.h"
#include "dbmodel/helpers.h"

namespace DbEngine {

using VelmarDbServiceCommon::DbServerType;

const soci::backend_factory& GetFactoryByType(DbServerType type) {
  if (type != DbServerType::Postgresql) throw std::exception();
  return *soci::factory_postgresql();
}

soci::connection_parameters GetConnectionParameters(const DbSettings& settings) {
  return GetConnectionParameters(GetFactoryByType(settings.server_type), settings.connection_string);
}

soci::connection_parameters GetConnectionParameters(const soci::backend_factory& factory,
                                                    const std::string& connection_string) {
  return soci::connection_parameters(factory, connection_string);
}

std::wstring BytesToHex(DbServerType type, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return L"NULL";
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring digits;
  digits.reserve(bytes.size() * 2);
  // The high half comes first and both digits are written even when one is zero: 171 gives 10 and
  // 11, "ab", and 15 gives "0f".
  for (uint8_t b : bytes) {
    digits += kDigits[b >> 4];
    digits += kDigits[b & 15];
  }
  if (type == DbServerType::Postgresql) return L"'\\x" + digits + L"'";
  if (type == DbServerType::SqlServer) return L"0x" + digits;
  return digits;
}

// Reads two characters at a time, so an odd last digit is a byte of its own: "abc" gives 171 and
// 12. The prefix is skipped only at the start.
std::vector<uint8_t> HexToBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2 + 1);
  for (size_t pos = 0; pos < text.size(); pos += 2) {
    const std::string piece = text.substr(pos, 2);
    if (pos == 0 && piece == "\\x") continue;
    bytes.push_back(static_cast<uint8_t>(std::strtol(piece.c_str(), nullptr, 16) & 0xFF));
  }
  return bytes;
}

std::wstring DoubleMarks(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    out += c;
    if (c == L'\'') out += c;
  }
  return out;
}

std::wstring UnDoubleMarks(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skipping the second mark of a pair keeps it from starting another: three marks give two, one
    // from the pair and one left alone.
    if (text[i] == L'\'' && i + 1 < text.size() && text[i + 1] == L'\'') ++i;
  }
  return out;
}

// An empty string becomes '' and stays distinct from NULL.
std::wstring OptionalStringToString(const std::optional<std::wstring>& value) {
  return value ? L"'" + DoubleMarks(*value) + L"'" : L"NULL";
}

std::wstring OptionalDateTimeToString(const std::optional<int64_t>& ms) {
  if (!ms) return L"NULL";
  return L"'" + text::UTF8_UTF16(VelmarDbServiceCommon::Helpers::GetDateTimeFormatWithMs(*ms)) + L"'";
}

std::wstring OptionalToString(const std::optional<uint32_t>& value) {
  return value ? std::to_wstring(*value) : L"NULL";
}

// No ids give an empty text, which PostgreSQL rejects inside "in ()".
std::string JoinIdsForQuery(const std::vector<uint32_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

}  // namespace DbEngine
