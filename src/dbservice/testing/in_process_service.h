// in_process_service.h
//
// Test and benchmark helper: the whole service in this process over a fresh database of the
// process's throwaway PostgreSQL cluster (made with the schema when the helper is), a brain with
// a temporary storage root whose "ServiceConfig" names that database and a free client port.
// The one set-up of the tests' ServiceFixture and of the service benchmarks.
//
//   dbservice_testing::InProcessService service;
//   auto cfg = service.Config();
//   cfg->MaxClients = 4000;
//   if (!service.Start(cfg).Silent().IsOk()) std::abort();   // listening when it returns
//   WireClient c(service.port);
//
// Stop, or the destructor, stops and de-initialises the brain. One thread drives it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/err_info.h"
#include "base/file_path.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/run_service.h"
#include "dbservice/service_config.h"
#include "dbservice/testing/local_service_config.h"
#include "dbservice/testing/wire_client.h"
#include "diag/environment.h"

namespace dbservice_testing {

class InProcessService {
 public:
  InProcessService() {
    db = pg.CreateDatabase();
    pg.ExecFile(db, fs::GetFileParentPath(fs::GetRunningModuleName(true, true, 0)) + "/sql/schema.sql");
    port = FreePort();
  }
  // Stopped before its members go: the service's threads use them.
  ~InProcessService() { Stop(); }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  // The "ServiceConfig" the service starts with unless told another.
  std::shared_ptr<VelmarDbService::ServiceConfigValue> Config() const {
    return LocalServiceConfig(port, db, pg.Port());
  }

  Core::BaseBrainInfo Info(std::shared_ptr<const Storage::ValueBase> config) const {
    Core::BaseBrainInfo info = VelmarDbService::ServiceBrainInfo();
    info.storageRootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
    if (config) info.initialValues.push_back({VelmarDbService::ServiceConfigTypeId, std::move(config)});
    return info;
  }

  // A new brain with the "ServiceConfig" given (none: the defaults), initialised.
  ErrInfo Init(std::shared_ptr<const Storage::ValueBase> config) {
    brain = std::make_unique<VelmarDbService::Brain>(Info(std::move(config)));
    return brain->Init();
  }

  // Init, then Start; the client listener is up when it returns.
  ErrInfo Start(std::shared_ptr<const Storage::ValueBase> config) {
    ErrInfo err = Init(std::move(config));
    if (!err.IsOk()) return err;
    err = brain->Start();
    if (!err.IsOk()) return err;
    started = true;
    // Queued behind the started event.
    brain->DoVoidFuncSync([] {});
    return err;
  }

  void Stop() {
    if (!brain) return;
    if (started) brain->Stop();
    brain->Deinit();
    brain.reset();
    started = false;
  }

  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  testing_fs::TempFolder tmp;
  std::string db;
  int port = 0;
  std::unique_ptr<VelmarDbService::Brain> brain;
  bool started = false;
};

// For a benchmark, ahead of its first service: the process log kept in memory, with the records
// a run writes whatever the level only.
inline void QuietBenchLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    Environment::SetDebugLogFactory([] {
      auto log = std::make_shared<testing_log::RecordingDebugLog>();
      log->SetLogLevel(0);
      return log;
    });
  });
}

}  // namespace dbservice_testing
