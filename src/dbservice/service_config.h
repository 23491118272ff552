// service_config.h
//
// The service's own configuration, kept as two permanent values of the brain's key store:
// "ServiceConfig" (client listener, the login every client presents, the database part, the
// settings roots) and "CacheConfig" (limits of the schedule block cache). Each is stored under
// a key equal to its type id and created with its defaults when missing.
//
//   auto cfg = brain.GetStorage()->GetValue<VelmarDbService::ServiceConfigValue>(
//       VelmarDbService::ServiceConfigTypeId);
//   if (cfg && cfg->ValidateLogin(login, password)) ...
//
// Plain values: immutable once stored, read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_value.h"
#include "dbmodel/service_settings.h"
#include "storage/stored_value.h"

namespace VelmarDbService {

// The environment variable through which a deployment names its initial service word; the
// word is written into "SrvLogin" and "SrvPassword" only when "ServiceConfig" is created.
extern const char kInitialServiceWordVariable[];  // "VELMAR_DB_SERVICE_INITIAL_WORD"
// The deployment's word, or "pelur" when the variable is unset or empty.
std::wstring InitialServiceWord();

struct ServiceConfig {
  std::wstring IpAddr = L"127.0.0.1";
  uint32_t TcpServerPort = 9345;
  std::wstring SrvLogin = InitialServiceWord();
  std::wstring SrvPassword = InitialServiceWord();
  VelmarDbServiceCommon::ServiceDbConfig DbConfig;
  std::wstring RootPath;
  std::wstring LocalRootPath;
  uint64_t MaxDownloadBytes = 16777216;  // the longest file range one download returns
  uint64_t MaxRequestItems = 10000;      // the most blocks or ids one block request may name
  uint32_t DbPoolSize = 20;              // open database sessions: twice the client worker threads
  uint32_t StopTimeoutMs = 5000;         // a stop waits this long for running requests
  uint32_t DescriptorReserve = 64;       // descriptors kept from clients for the database and files
  // Bounds on what logged-in clients can make the service hold; 0: no bound.
  uint32_t MaxSyncMasterLeases = 10000;       // sync-master leases held at once, all clients
  uint32_t MaxSubscriptionsPerClient = 1000;  // subscriptions of every kind one session may hold
  uint32_t MaxClients = 1000;                 // logged-in client ids; a login over it is refused
  uint64_t MaxPendingTextBytes = 268435456;   // unfinished received messages, all connections
  // Bounds on what one request can make the service build or walk; 0: no bound of its own.
  uint64_t MaxReplyBytes = 33554432;  // one reply's frame, below the 64 MiB a connection may queue
  uint32_t MaxSubscriptions = 20000;  // subscriptions of all sessions together
  // Bounds on what any connection, logged in or not, can make the service hold; 0: no bound.
  uint64_t MaxTextTreeBytes = 268435456;       // the parsed tree of one received text
  uint64_t MaxPendingTreeBytes = 1073741824;   // the parsed trees of all connections at once
  uint32_t MaxUnauthenticatedPerAddress = 64;  // connections of one address waiting for login
  uint32_t MaxUnauthenticated = 256;           // connections of all addresses waiting for login
  uint32_t LoginDescriptorShare = 64;          // descriptors above the reserve that an address
                                               // with connections waiting for login may not take
  uint32_t MaxEndedConnections = 1024;         // closed connections kept until the next idle pass
  // Of the client workers, the most that requests using the database hold at once, and those on
  // one table; past either a request waits without a worker. 0: no bound.
  uint32_t MaxDbWorkers = 9;
  uint32_t MaxDbWorkersPerTable = 8;
  bool WordInFile = false;  // the value read held both "SrvLogin" and "SrvPassword" (not stored)

  void GetToJson(JSON::Value& out) const;
  // A missing or mistyped member keeps its field; a missing or unknown "DbType" is Undefined.
  bool SetFromJson(const JSON::Value& in);
  // Case-sensitive, whole length, and in time independent of where the texts differ.
  bool ValidateLogin(const std::wstring& login, const std::wstring& password) const;
  // The most bytes a reply's frame may have: "MaxReplyBytes", and never more than a connection
  // may queue, past which the socket would close the connection rather than send it.
  uint64_t ReplyLimit() const;
};

struct CacheConfig {
  uint64_t MaxSize = 1073741824;   // bytes the cached blocks hold: texts, entries and index nodes
  uint32_t MaxTimeHold = 2;        // days
  uint32_t ActivePeriodBack = 7;   // days before now
  uint32_t ActivePeriodFront = 30; // days after now
  uint32_t MaxSelectDays = 400;    // the longest period one selection may span, in UTC days

  void GetToJson(JSON::Value& out) const;
  bool SetFromJson(const JSON::Value& in);  // always true
};

extern const wchar_t ServiceConfigTypeId[];  // "ServiceConfig"
extern const wchar_t CacheConfigTypeId[];    // "CacheConfig"
using ServiceConfigValue = Storage::Value<ServiceConfig, ServiceConfigTypeId, true>;
using CacheConfigValue = Storage::Value<CacheConfig, CacheConfigTypeId, true>;

// Equal texts in time that depends on their lengths only.
bool ConstantTimeEquals(const std::wstring& a, const std::wstring& b);

}  // namespace VelmarDbService
