// local_service_config.h
//
// Test and benchmark helper: the "ServiceConfig" of a service that listens on `port` and keeps
// its data in database `db` of the throwaway PostgreSQL cluster on loopback port `pgPort`.
//
//   auto cfg = dbservice_testing::LocalServiceConfig(port, db, pg.Port());
#pragma once

#include <memory>
#include <string>

#include "dbservice/service_config.h"

namespace dbservice_testing {

inline std::shared_ptr<VelmarDbService::ServiceConfigValue> LocalServiceConfig(int port, const std::string& db,
                                                                              int pgPort) {
  auto cfg = std::make_shared<VelmarDbService::ServiceConfigValue>();
  cfg->TcpServerPort = static_cast<uint32_t>(port);
  cfg->DbConfig.DbName = std::wstring(db.begin(), db.end());
  cfg->DbConfig.DbUser = L"postgres";
  cfg->DbConfig.DbHost = L"127.0.0.1";
  cfg->DbConfig.DbPort = static_cast<uint32_t>(pgPort);
  return cfg;
}

}  // namespace dbservice_testing
