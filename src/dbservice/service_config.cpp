/*
 * Turns the service's two settings structures into JSON and back, supplies the initial login word
 * and checks a presented login. Reading goes member by member over the values already in the
 * structure, so defaults survive wherever the JSON has nothing usable. The database part reads and
 * writes its members in the same flat JSON object as the service's own. The login check and the
 * reply limit then work on the values read.
 */
#include "dbservice/service_config.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/utfconv.h"
#include "jsonmsg/json_tcp_manager.h"

namespace VelmarDbService {

const char kInitialServiceWordVariable[] = "VELMAR_DB_SERVICE_INITIAL_WORD";
// The header declares these arrays extern, which gives them external linkage despite const. The
// value types take them as template arguments, so each must be one object across the program.
const wchar_t ServiceConfigTypeId[] = L"ServiceConfig";
const wchar_t CacheConfigTypeId[] = L"CacheConfig";

namespace {

// Nothing reads these two objects; constructing them at program start is their whole use.
[[maybe_unused]] ServiceConfigValue::AutoRegister g_serviceConfigBuilder;
[[maybe_unused]] CacheConfigValue::AutoRegister g_cacheConfigBuilder;

// Each reader leaves the field alone when the member is missing or of another type.
template <class T>
void ReadMember(const JSON::Value& in, const wchar_t* key, T& field) {
  const JSON::Value* v = in.Find(key);
  if (v == nullptr) return;
  // The conversion throws before anything is assigned, so a bad member leaves the field as it was:
  // a TcpServerPort of -1 or of "9000" as text keeps 9345.
  try {
    if constexpr (std::is_same_v<T, std::wstring>) {
      field = static_cast<const std::wstring&>(*v);
    } else {
      field = static_cast<T>(*v);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

// The environment is read at each call, and the defaults of SrvLogin and SrvPassword call it
// whenever a ServiceConfig is constructed.
std::wstring InitialServiceWord() {
  const char* word = std::getenv(kInitialServiceWordVariable);
  if (word == nullptr || *word == '\0') return L"pelur";
  // A word the conversion rejects with an exception falls back like an unset one, so a badly
  // encoded variable does not make constructing a ServiceConfig throw.
  try {
    return text::UTF8_UTF16(word);
  } catch (const std::exception&) {
    return L"pelur";
  }
}

bool ConstantTimeEquals(const std::wstring& a, const std::wstring& b) {
  // Every character of the longer text is visited, so the time tells nothing of the content.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // Starting from the lengths matters because positions past an end read as 0. A two-character
  // "a\0" against "a" matches at both positions, and only 2 ^ 1 = 3 makes them unequal.
  uint32_t diff = static_cast<uint32_t>(a.size() ^ b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = i < a.size() ? static_cast<uint32_t>(a[i]) : 0u;
    const uint32_t y = i < b.size() ? static_cast<uint32_t>(b[i]) : 0u;
    // Differences are gathered, never cleared: 'p' against 'P' leaves 0x20 in diff whatever
    // follows.
    diff |= x ^ y;
  }
  return diff == 0;
}

void ServiceConfig::GetToJson(JSON::Value& out) const {
  // Cleared first, so a value used before keeps none of its old members.
  out.Clear();
  out[L"IpAddr"] = IpAddr;
  out[L"TcpServerPort"] = TcpServerPort;
  out[L"SrvLogin"] = SrvLogin;
  out[L"SrvPassword"] = SrvPassword;
  out[L"RootPath"] = RootPath;
  out[L"LocalRootPath"] = LocalRootPath;
  out[L"MaxDownloadBytes"] = MaxDownloadBytes;
  out[L"MaxRequestItems"] = MaxRequestItems;
  out[L"DbPoolSize"] = DbPoolSize;
  out[L"StopTimeoutMs"] = StopTimeoutMs;
  out[L"DescriptorReserve"] = DescriptorReserve;
  out[L"MaxSyncMasterLeases"] = MaxSyncMasterLeases;
  out[L"MaxSubscriptionsPerClient"] = MaxSubscriptionsPerClient;
  out[L"MaxClients"] = MaxClients;
  out[L"MaxPendingTextBytes"] = MaxPendingTextBytes;
  out[L"MaxReplyBytes"] = MaxReplyBytes;
  out[L"MaxSubscriptions"] = MaxSubscriptions;
  out[L"MaxTextTreeBytes"] = MaxTextTreeBytes;
  out[L"MaxPendingTreeBytes"] = MaxPendingTreeBytes;
  out[L"MaxUnauthenticatedPerAddress"] = MaxUnauthenticatedPerAddress;
  out[L"MaxUnauthenticated"] = MaxUnauthenticated;
  out[L"LoginDescriptorShare"] = LoginDescriptorShare;
  out[L"MaxEndedConnections"] = MaxEndedConnections;
  out[L"MaxDbWorkers"] = MaxDbWorkers;
  out[L"MaxDbWorkersPerTable"] = MaxDbWorkersPerTable;
  // Adds to the members already written, so it has to come after the Clear above.
  DbConfig.Serialize(out).Silent();
}

// Reading twice into one object layers the values: what the second JSON lacks stays as the first
// left it.
bool ServiceConfig::SetFromJson(const JSON::Value& in) {
  ReadMember(in, L"IpAddr", IpAddr);
  ReadMember(in, L"TcpServerPort", TcpServerPort);
  ReadMember(in, L"SrvLogin", SrvLogin);
  ReadMember(in, L"SrvPassword", SrvPassword);
  ReadMember(in, L"RootPath", RootPath);
  ReadMember(in, L"LocalRootPath", LocalRootPath);
  ReadMember(in, L"MaxDownloadBytes", MaxDownloadBytes);
  ReadMember(in, L"MaxRequestItems", MaxRequestItems);
  ReadMember(in, L"DbPoolSize", DbPoolSize);
  ReadMember(in, L"StopTimeoutMs", StopTimeoutMs);
  ReadMember(in, L"DescriptorReserve", DescriptorReserve);
  ReadMember(in, L"MaxSyncMasterLeases", MaxSyncMasterLeases);
  ReadMember(in, L"MaxSubscriptionsPerClient", MaxSubscriptionsPerClient);
  ReadMember(in, L"MaxClients", MaxClients);
  ReadMember(in, L"MaxPendingTextBytes", MaxPendingTextBytes);
  ReadMember(in, L"MaxReplyBytes", MaxReplyBytes);
  ReadMember(in, L"MaxSubscriptions", MaxSubscriptions);
  ReadMember(in, L"MaxTextTreeBytes", MaxTextTreeBytes);
  ReadMember(in, L"MaxPendingTreeBytes", MaxPendingTreeBytes);
  ReadMember(in, L"MaxUnauthenticatedPerAddress", MaxUnauthenticatedPerAddress);
  ReadMember(in, L"MaxUnauthenticated", MaxUnauthenticated);
  ReadMember(in, L"LoginDescriptorShare", LoginDescriptorShare);
  ReadMember(in, L"MaxEndedConnections", MaxEndedConnections);
  ReadMember(in, L"MaxDbWorkers", MaxDbWorkers);
  ReadMember(in, L"MaxDbWorkersPerTable", MaxDbWorkersPerTable);
  // Presence alone counts here, not the type, and the flag is set afresh by each read instead of
  // keeping its earlier value.
  WordInFile = in.Find(L"SrvLogin") != nullptr && in.Find(L"SrvPassword") != nullptr;
  // Only the database part decides the result; a mistyped member above does not make it false.
  return DbConfig.Deserialize(in).IsOk();
}

bool ServiceConfig::ValidateLogin(const std::wstring& login, const std::wstring& password) const {
  // Both compared always: the time does not tell which of the two was wrong.
  const bool loginOk = ConstantTimeEquals(login, SrvLogin);
  const bool passwordOk = ConstantTimeEquals(password, SrvPassword);
  return loginOk && passwordOk;
}

uint64_t ServiceConfig::ReplyLimit() const {
  static const uint64_t kSendLimit = Network::JsonConnectionSettings().sendQueueLimit;
  // Zero needs its own case, as the minimum would otherwise be 0 and leave no room for a reply. A
  // setting of 1000 gives 1000, and one above the queue limit gives the queue limit.
  return MaxReplyBytes == 0 ? kSendLimit : std::min(MaxReplyBytes, kSendLimit);
}

void CacheConfig::GetToJson(JSON::Value& out) const {
  out.Clear();
  out[L"MaxSize"] = static_cast<unsigned long>(MaxSize);
  out[L"MaxTimeHold"] = MaxTimeHold;
  out[L"ActivePeriodBack"] = ActivePeriodBack;
  out[L"ActivePeriodFront"] = ActivePeriodFront;
  out[L"MaxSelectDays"] = MaxSelectDays;
}

bool CacheConfig::SetFromJson(const JSON::Value& in) {
  // Starts from the current MaxSize, so writing it back changes nothing when the member is missing
  // or mistyped.
  unsigned long maxSize = MaxSize;
  ReadMember(in, L"MaxSize", maxSize);
  MaxSize = maxSize;
  ReadMember(in, L"MaxTimeHold", MaxTimeHold);
  ReadMember(in, L"ActivePeriodBack", ActivePeriodBack);
  ReadMember(in, L"ActivePeriodFront", ActivePeriodFront);
  ReadMember(in, L"MaxSelectDays", MaxSelectDays);
  return true;
}

}  // namespace VelmarDbService
