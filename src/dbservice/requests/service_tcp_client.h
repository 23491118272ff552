// service_tcp_client.h
//
// The service's side of one logged-in client: its request table (name to handler, each call
// timed for the per-minute statistics), its current connection, and the pushes it did not ask
// for: the redundancy state (event 110012), the database connection state (event 102) and the
// change events of its subscriptions. Its subscriptions and block edit locks end with it, and
// the locks also with the connection a newer login replaces.
//
//   auto session = ServiceTcpClient::Create(brain, L"c1", ClientType::None);
//   session->SetLink(conn);
//   session->HandleMessage(request, conn);       // on the client's workflow of the worker pool
//
// The brain's request files register their handlers as the session builds (AddScheduleRequests
// and the like), each under its message class's name: session.Add<JsonMsgSelectSchedules>(context,
// SelectSchedules).
//
// Requests run on a worker thread, one at a time per session (a parked request holds the
// session's later ones, not the thread: an edit lock held by another, or a database request
// past its share of the workers); pushes on the brain thread.
// Replies go to the connection the request came on; pushes to the current connection, which
// a newer login of the same client id replaces (under a lock: three threads read it).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/brain_events.h"
#include "base/debug_log.h"
#include "dbmodel/msg/login_msg.h"
#include "dbservice/blocks/block_editing.h"
#include "dbservice/db_worker_share.h"
#include "dbservice/event_manager.h"
#include "diag/statistics.h"
#include "jsonmsg/json_tcp_connect.h"

namespace VelmarDbService {

class Brain;
class ScheduleManager;

class ServiceTcpClient : public std::enable_shared_from_this<ServiceTcpClient>, public IEventReceiver {
 public:
  using Conn = std::shared_ptr<Network::IJsonTcpConnect>;
  using Msg = std::shared_ptr<Network::JsonMsg>;
  using Handler = std::function<void(const Msg&, const Conn&)>;

  // One request entry.
  struct AdvancedeHandler {
    bool statistics = true;
    DbTable table = DbTable::None;
    Handler handler;
    std::unique_ptr<DurStatistic> stat;
  };

  // Builds the session and registers its two pushes with the brain.
  static std::shared_ptr<ServiceTcpClient> Create(Brain& brain, const std::wstring& clientId,
                                                  VelmarDbServiceCommon::ClientType clientType);
  ServiceTcpClient(Brain& brain, const std::wstring& clientId, VelmarDbServiceCommon::ClientType clientType);
  virtual ~ServiceTcpClient();
  ServiceTcpClient(const ServiceTcpClient&) = delete;
  ServiceTcpClient& operator=(const ServiceTcpClient&) = delete;

  // An empty pointer changes nothing; returns the connection it replaced (left open).
  // A replacing connection ends the edit locks taken over the one before.
  Conn SetLink(const Conn& conn);
  Conn GetLink() const;
  // A number unique among the sessions of the process: the client's workflow of the pool.
  uint64_t GetWorkflowId() const { return _workflowId; }

  // Runs a job on this client's workflow of the worker pool; set once, before the first request.
  using WorkflowRunner = std::function<void(std::function<void()>)>;
  void SetWorkflowRunner(WorkflowRunner runner) { _runner = std::move(runner); }
  // Bounds the workers its database requests hold (shared by all sessions); set once, before
  // the first request. Without one they run as they come.
  void SetDbShare(std::shared_ptr<DbWorkerShare> share) { _dbShare = std::move(share); }
  // A closed session runs no more requests, also none already taken by a worker. While a
  // request is parked the later ones wait behind it, in order.
  void HandleMessage(const Msg& msg, const Conn& conn);
  // For the request running now: parks it so its worker goes back to the pool (edit locks
  // waiting for a holder); its rest is resumed on the client's workflow. Empty without a runner.
  WorkerParking Parking();
  // Also ends the session's subscriptions and edit locks.
  void Close();
  // Registers the request of message class Request under its name (Request::NameString, the
  // name the message factory builds that class for), bound to what the handler works on, kept
  // as long as the table: a brain pointer, or a shared context. The handler takes the message as
  // that class or a base of it; a message of another class under the name is left unanswered.
  // A null target registers the request without a handler: timed, it answers nothing. `table`:
  // what the request reads or writes in the database, None when it needs no database
  // (DbWorkerShare). A name registered twice keeps its first entry (DuplicateRequests).
  template <class Request, class Bound, class Target, class As>
  void Add(Bound target, void (*handler)(Target&, const As&, const Conn&), DbTable table = DbTable::None) {
    static_assert(std::is_base_of_v<As, Request>, "the handler takes the request as its class or a base");
    Handler entry;
    if (target)
      entry = [target, handler](const Msg& msg, const Conn& conn) {
        if (const auto* request = dynamic_cast<const Request*>(msg.get())) handler(*target, *request, conn);
      };
    _AddEntry(Request::NameString, std::move(entry), table);
  }
  // The names registered more than once; the brain does not start with any.
  const std::vector<std::wstring>& DuplicateRequests() const { return _duplicates; }
  // The holder id of this session's edit locks, new with each replacing connection.
  uint64_t GetEditSession() const { return _editSession.load(); }
  // A change event of one of the session's subscriptions, on its current connection.
  void PostMessage(const std::shared_ptr<VelmarDbServiceCommon::DbServiceEvent>& event) const override;
  void CollectStatistics(const std::function<void(const std::wstring&, const DurStatData&)>& callback);

  static void PostSuccessMsg(const Conn& conn, uint32_t requestId);
  static void PostErrorMsg(const Conn& conn, uint32_t requestId, const std::wstring& text);
  // A reply whose frame would pass `limit` bytes (ServiceConfig::ReplyLimit) goes as "error"
  // "Reply too large: more than <limit> bytes" instead, and is logged; the connection is kept.
  static void PostBounded(const Conn& conn, const Network::JsonMsg& reply, uint64_t limit);
  // That refusal, for a reply of `bytes` that was not built.
  static void PostTooLarge(const Conn& conn, const Network::JsonMsg& reply, uint64_t bytes, uint64_t limit);

 private:
  void _RegisterHandlers();
  void _AddEntry(const std::wstring& name, Handler handler, DbTable table);
  void _RegisterPushes();
  void _Dispatch(const Msg& msg, const Conn& conn);
  void _Execute(AdvancedeHandler& entry, const Msg& msg, const Conn& conn);
  void _Resume(const std::function<void()>& rest);
  void _OnRedundancyState(const Sync::Event& event);
  void _OnDbConnection(const Sync::Event& event);
  void _Push(const Network::JsonMsg& msg);
  void _EndSubscriptionsAndLocks();

  Brain& _brain;
  std::shared_ptr<IDebugLog> _log;
  mutable std::mutex _linkMutex;
  Conn _link;
  const std::wstring _clientId;
  const VelmarDbServiceCommon::ClientType _clientType;
  const uint64_t _workflowId;
  std::atomic<bool> _closed{false};
  WorkflowRunner _runner;
  std::shared_ptr<DbWorkerShare> _dbShare;
  std::mutex _parkMutex;
  bool _parked = false;                        // under _parkMutex
  std::deque<std::pair<Msg, Conn>> _deferred;  // under _parkMutex: requests behind a parked one
  std::mutex _statMutex;                       // a worker times while the brain thread reads
  std::map<std::wstring, AdvancedeHandler> _handlers;
  std::vector<std::wstring> _duplicates;
  // Kept so that the managers outlive the session whatever order the brain ends in.
  std::shared_ptr<EventManager> _events;
  std::shared_ptr<ScheduleManager> _blocks;
  std::atomic<uint64_t> _editSession;
  std::vector<uint64_t> _formerEditSessions;  // under _linkMutex
  Sync::EventHandlerId _redundancyHandlerId;
  Sync::EventHandlerId _dbHandlerId;
};

}  // namespace VelmarDbService
