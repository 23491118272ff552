// network_message_controller.h
//
// The controller through which clients reach the service: it owns the client JSON server, the
// table of logged-in clients (one session each) and the pool of 10 worker threads on which
// every request runs. On the brain thread it checks logins, links sessions to connections,
// queues each request on its client's workflow, forgets a client when its connection closes,
// and once a minute logs the request statistics of the live sessions.
//
//   brain.AddController(new NetworkMessageController(brain));   // in the brain's Init
//
// Requests that use the database hold only a share of the workers ("MaxDbWorkers", and
// "MaxDbWorkersPerTable" for one table); past it they wait without one (DbWorkerShare).
//
// Handlers run on the brain thread; DeInit on the main thread after the queue has stopped.
// A stop first stops accepting and reading (service-stopping event), drops the requests not
// yet started, waits "StopTimeoutMs" for the running ones (then cancels their statements),
// lets their replies go out, and only then closes the connections.
// _clientsMutex guards the client table and the connection notes only, never a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/debug_log.h"
#include "base/simple_timer.h"
#include "dbmodel/msg/login_msg.h"
#include "dbservice/clients/json_server.h"
#include "dbservice/clients/login_throttle.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/db_worker_share.h"
#include "dbservice/requests/service_tcp_client.h"
#include "os/background_worker.h"

namespace VelmarDbService {

constexpr unsigned kClientWorkerThreads = 10;
constexpr unsigned kRefusedLoginCloseMs = 1000;  // a refused login waits this long for its close

class NetworkMessageController : public Controller {
 public:
  explicit NetworkMessageController(Brain& brain);
  ~NetworkMessageController() override;

  void Init();
  void DeInit();
  void HandleLogin(const Sync::Event& event);
  void HandleMessage(const Sync::Event& event);
  void HandleDisconnect(const Sync::Event& event);
  std::shared_ptr<ServiceTcpClient> CreateClient(const Network::JsonMsgLogin& login);

  // The record of one statistics pass; empty when no client is logged in.
  std::wstring BuildStatisticsText();

 private:
  // A connection whose login was refused (closed by the timer), or whose login is held back
  // (checked by the timer) because its address guessed too often.
  struct Refused {
    std::shared_ptr<Network::IJsonTcpConnect> conn;
    std::unique_ptr<cmn::SimpleTimerCb> closeTimer;
    bool requestLogged = false;
    std::shared_ptr<Network::JsonMsg> heldLogin;
    uint32_t address = 0;
  };

  Redundancy::ServicesControl _LoginServicesState();
  void _CheckLogin(const std::shared_ptr<Network::IJsonTcpConnect>& conn, const Network::JsonMsgLogin& login,
                   uint32_t address);
  void _HoldLogin(const std::shared_ptr<Network::IJsonTcpConnect>& conn, const std::shared_ptr<Network::JsonMsg>& msg,
                  uint32_t address, uint32_t waitMs);
  void _ReleaseHeld(const std::weak_ptr<Network::IJsonTcpConnect>& weak);
  void _Refuse(const std::shared_ptr<Network::IJsonTcpConnect>& conn);
  void _StatisticsPass();

  std::mutex _clientsMutex;
  std::map<std::wstring, std::shared_ptr<ServiceTcpClient>> _clients;
  std::set<const Network::IJsonTcpConnect*> _accepted;
  std::map<const Network::IJsonTcpConnect*, Refused> _refused;
  LoginThrottle _throttle;  // brain thread
  std::shared_ptr<IDebugLog> _log;
  // The pool as the sessions' parked requests reach it: closed before the pool stops, so a
  // late resume (a lock handed over, a deadline) finds nothing instead of a stopped pool.
  // At a stop the gate closes: queued jobs that have not started are dropped, and the stop
  // waits for the running ones.
  struct WorkerGate {
    std::mutex mutex;
    std::condition_variable idle;
    os::BackgroundWorker* worker = nullptr;
    int running = 0;
    void Run(uint64_t workflowId, std::function<void()>&& job);
    void Close();
    // False when the jobs still running did not end within the time.
    bool WaitIdle(std::chrono::milliseconds within);
  };
  void _BeginStop();
  void _FlushReplies(std::chrono::milliseconds within);

  std::shared_ptr<JsonServer> _jsonServer;
  os::BackgroundWorker _worker;
  std::shared_ptr<WorkerGate> _gate;
  std::shared_ptr<DbWorkerShare> _dbShare = std::make_shared<DbWorkerShare>();
  std::atomic<uint32_t> _stopTimeoutMs{5000};
};

}  // namespace VelmarDbService
