/*
 * Takes a client's requests from its connection to the handler registered under the message's
 * name, and sends unasked messages the other way. HandleMessage queues a request behind a parked
 * one or passes it to _Dispatch, which finds the entry and calls _Execute directly or through the
 * shared worker limit; _Resume continues the parked job and then drains the queue. Three mutexes
 * split the shared state: connection and former edit sessions, parking, timings. Close and the
 * destructor both drop the subscriptions and release the block locks held under each edit session
 * number the session has used.
 */
#include "dbservice/requests/service_tcp_client.h"

#include <atomic>

#include "base/clocks.h"
#include "dbmodel/msg/service_msg.h"
#include "dbservice/blocks/schedule_manager.h"
#include "dbservice/db_service_brain.h"
#include "diag/environment.h"
#include "diag/log_escape.h"
#include "jsonmsg/json_frame.h"

namespace VelmarDbService {

namespace {

std::atomic<uint64_t> g_nextWorkflowId{1};
// Starts at 1 because SetLink uses 0 to mean that no edit session was replaced.
std::atomic<uint64_t> g_nextEditSession{1};

}  // namespace

std::shared_ptr<ServiceTcpClient> ServiceTcpClient::Create(Brain& brain, const std::wstring& clientId,
                                                           VelmarDbServiceCommon::ClientType clientType) {
  auto session = std::make_shared<ServiceTcpClient>(brain, clientId, clientType);
  // Has to wait until the shared_ptr owns the session: inside the constructor weak_from_this is
  // still empty, and the pushes would never find their session.
  session->_RegisterPushes();
  return session;
}

ServiceTcpClient::ServiceTcpClient(Brain& brain, const std::wstring& clientId,
                                   VelmarDbServiceCommon::ClientType clientType)
    : _brain(brain),
      _log(Environment()->DebugLog()),
      _clientId(clientId),
      _clientType(clientType),
      _workflowId(g_nextWorkflowId.fetch_add(1)),
      _events(brain.GetEventManager()),
      _blocks(brain.GetScheduleManager()),
      _editSession(g_nextEditSession.fetch_add(1)) {
  // _Dispatch reads the table without a lock, so every request has to be added here, before the
  // first message arrives.
  _RegisterHandlers();
}

ServiceTcpClient::~ServiceTcpClient() {
  // The handlers hold weak pointers and would do nothing after this point; removing them gives
  // their records back to the brain.
  _brain.RemoveEventHandler(_dbHandlerId);
  _brain.RemoveEventHandler(_redundancyHandlerId);
  // Again here: a job that was running at Close may have subscribed or locked since.
  _EndSubscriptionsAndLocks();
  Conn link;
  {
    std::lock_guard<std::mutex> lock(_linkMutex);
    link = std::move(_link);
  }
  if (link) link->Disconnect();
}

void ServiceTcpClient::_RegisterHandlers() {
  for (RequestFile addRequests : _brain.GetRequestFiles()) addRequests(*this, _brain);
}

void ServiceTcpClient::_AddEntry(const std::wstring& name, Handler handler, DbTable table) {
  // try_emplace leaves an existing entry as it is, so the first registration of a name wins and
  // the later one is only noted.
  auto [it, added] = _handlers.try_emplace(name);
  if (!added) return _duplicates.push_back(name);
  AdvancedeHandler& entry = it->second;
  entry.handler = std::move(handler);
  entry.table = table;
  entry.stat = std::make_unique<DurStatistic>(L"STATISTICS: " + name + L" (ms)");
  // The factor turns clock ticks into milliseconds: at 10,000,000 ticks a second it is 0.0001, and
  // 25,000 ticks count as 2.5 ms.
  entry.stat->Init(1, 1000.0 / static_cast<double>(hrt::GetClockFreq()));
  entry.statistics = !(_log && _log->GetLogStreamState(name) == 1);
}

void ServiceTcpClient::Close() {
  // The flag goes up before the release, so that a queued request finds it in _Dispatch and takes
  // no new locks. A handler already running is not stopped.
  _closed.store(true);
  _EndSubscriptionsAndLocks();
}

void ServiceTcpClient::_EndSubscriptionsAndLocks() {
  // Straight to the event manager: the size check after an unsubscribe may wait for a cache
  // load, and this runs on the brain thread. The next store runs it.
  if (_events) _events->UnsubscribeAll(this);
  if (!_blocks) return;
  std::vector<uint64_t> sessions;
  {
    std::lock_guard<std::mutex> lock(_linkMutex);
    // Copied so that ReleaseSession runs without _linkMutex. The former numbers are released once
    // more because a job that read its number before SetLink changed it may have locked under it
    // afterwards.
    sessions = _formerEditSessions;
  }
  sessions.push_back(_editSession.load());
  for (uint64_t session : sessions) _blocks->ReleaseSession(session);
}

void ServiceTcpClient::_RegisterPushes() {
  // Weak: a push that races the session's end finds nothing to post to.
  std::weak_ptr<ServiceTcpClient> weak = weak_from_this();
  _redundancyHandlerId = _brain.AddEventHandler(Sync::EvRedundancyStateChanged, [weak](const Sync::Event& e) {
    if (auto self = weak.lock()) self->_OnRedundancyState(e);
  });
  _dbHandlerId = _brain.AddEventHandler(kEvDbConnection, [weak](const Sync::Event& e) {
    if (auto self = weak.lock()) self->_OnDbConnection(e);
  });
}

ServiceTcpClient::Conn ServiceTcpClient::SetLink(const Conn& conn) {
  uint64_t replaced = 0;
  Conn previous;
  {
    std::lock_guard<std::mutex> lock(_linkMutex);
    if (!conn) return nullptr;
    previous = std::move(_link);
    _link = conn;
    // The first connection, or the same one set again, keeps the edit session. If B replaces A
    // while the number is 5, a new number is swapped in, 5 joins the former ones and its locks are
    // released below, outside the mutex.
    if (previous && previous != conn) {
      // A station back after a network failure does not hold what it held before: its
      // editor state went with the old connection, and others may be waiting.
      replaced = _editSession.exchange(g_nextEditSession.fetch_add(1));
      _formerEditSessions.push_back(replaced);
    }
  }
  if (replaced != 0 && _blocks) _blocks->ReleaseSession(replaced);
  return previous;
}

ServiceTcpClient::Conn ServiceTcpClient::GetLink() const {
  std::lock_guard<std::mutex> lock(_linkMutex);
  return _link;
}

void ServiceTcpClient::HandleMessage(const Msg& msg, const Conn& conn) {
  if (!msg || _closed.load()) return;
  {
    std::lock_guard<std::mutex> lock(_parkMutex);
    if (_parked) {
      // The connection is kept with the message, so the reply still goes where the request came
      // from if a newer login takes over meanwhile.
      _deferred.emplace_back(msg, conn);
      return;
    }
  }
  // Called without _parkMutex: the handler may park, which locks that same non-recursive mutex.
  _Dispatch(msg, conn);
}

void ServiceTcpClient::_Dispatch(const Msg& msg, const Conn& conn) {
  // Checked again because requests drained by _Resume come here without passing HandleMessage.
  if (_closed.load()) return;
  auto it = _handlers.find(msg->Name);
  if (it == _handlers.end()) return;
  // A std::map element keeps its address, so a job waiting for its share of the workers can hold
  // this reference.
  AdvancedeHandler& entry = it->second;
  if (!_dbShare || entry.table == DbTable::None || !entry.handler) return _Execute(entry, msg, conn);
  // A parked one runs through _Resume, and so only while the session lives.
  _dbShare->Run(entry.table, Parking(), [this, &entry, msg, conn] { _Execute(entry, msg, conn); });
}

WorkerParking ServiceTcpClient::Parking() {
  if (!_runner) return {};
  // Weak: a session that has ended answers nothing; its end released what it held.
  std::weak_ptr<ServiceTcpClient> weak = weak_from_this();
  // A copy, so that the resume function can reach the pool without touching a session that may be
  // gone by then.
  WorkflowRunner runner = _runner;
  return WorkerParking{[this] {
                         std::lock_guard<std::mutex> lock(_parkMutex);
                         _parked = true;
                       },
                       [weak, runner](std::function<void()> rest) {
                         runner([weak, rest = std::move(rest)] {
                           if (auto self = weak.lock()) self->_Resume(rest);
                         });
                       }};
}

void ServiceTcpClient::_Resume(const std::function<void()>& rest) {
  {
    std::lock_guard<std::mutex> lock(_parkMutex);
    // Cleared before the rest runs, because the rest may park again and a later reset would wipe
    // that out. New requests cannot overtake the queue, since they arrive on this same workflow.
    _parked = false;
  }
  if (!_closed.load()) rest();
  // The requests that queued behind it, until one of them parks in turn.
  for (;;) {
    std::pair<Msg, Conn> next;
    {
      std::lock_guard<std::mutex> lock(_parkMutex);
      if (_parked || _deferred.empty()) return;
      next = std::move(_deferred.front());
      _deferred.pop_front();
    }
    _Dispatch(next.first, next.second);
  }
}

void ServiceTcpClient::_Execute(AdvancedeHandler& entry, const Msg& msg, const Conn& conn) {
  // Read when the job starts, so time spent waiting for a share of the workers is not counted.
  const uint64_t begin = hrt::GetClock();
  if (entry.handler) entry.handler(msg, conn);
  if (!entry.statistics) return;
  // Taken only after the handler is done, so a slow request does not hold up CollectStatistics.
  std::lock_guard<std::mutex> lock(_statMutex);
  entry.stat->AddStep(static_cast<int64_t>(begin), static_cast<int64_t>(hrt::GetClock()));
}

void ServiceTcpClient::CollectStatistics(const std::function<void(const std::wstring&, const DurStatData&)>& callback) {
  if (!callback) return;
  // Held during the callbacks too: a callback must not call CollectStatistics itself, and a
  // request that finishes meanwhile waits to record its time.
  std::lock_guard<std::mutex> lock(_statMutex);
  for (auto& [name, entry] : _handlers) callback(name, entry.stat->GetStatData(false));
}

void ServiceTcpClient::PostSuccessMsg(const Conn& conn, uint32_t requestId) {
  if (!conn) return;
  Network::JsonMsgOk ok;
  ok.AckMsgId = requestId;
  conn->Post(ok).Silent();
}

void ServiceTcpClient::PostErrorMsg(const Conn& conn, uint32_t requestId, const std::wstring& text) {
  if (!conn) return;
  Network::JsonMsgError error;
  error.AckMsgId = requestId;
  error.Code = 0;
  error.Text = text;
  conn->Post(error).Silent();
}

void ServiceTcpClient::PostBounded(const Conn& conn, const Network::JsonMsg& reply, uint64_t limit) {
  if (!conn) return;
  std::shared_ptr<const Network::JsonFrame> frame;
  if (!Network::JsonFrame::Make(reply, frame)) return;
  // The frame measured is the one posted, so the size is exact: with a limit of 1000, a frame of
  // 1000 bytes goes out and one of 1001 is refused.
  if (frame->Size() > limit) return PostTooLarge(conn, reply, frame->Size(), limit);
  conn->PostFrame(frame).Silent();
}

void ServiceTcpClient::PostTooLarge(const Conn& conn, const Network::JsonMsg& reply, uint64_t bytes, uint64_t limit) {
  if (!conn) return;
  DbgLogRecord(Environment()->DebugLog(), 0,
               L"Reply too large: \"" + reply.Name + L"\" of " + std::to_wstring(bytes) + L" bytes, more than " +
                   std::to_wstring(limit) + L" (MaxReplyBytes); client " + cmn::LogEscaped(conn->GetId()));
  // The refusal is matched to its request by the reply's AckMsgId, so callers must fill that in
  // even for a reply they did not build.
  PostErrorMsg(conn, reply.AckMsgId, L"Reply too large: more than " + std::to_wstring(limit) + L" bytes");
}

void ServiceTcpClient::_Push(const Network::JsonMsg& msg) {
  if (Conn link = GetLink()) link->Post(msg).Silent();
}

void ServiceTcpClient::_OnRedundancyState(const Sync::Event& event) {
  const Redundancy::RedundancyStateInfo* info = NewServicesState(event);
  if (info == nullptr) return;
  Network::JsonMsgRedundancyStateChangedEvent push;
  push.redundancy_state = *info;
  _Push(push);
  // The client subscribes again once the server is Active.
  if (info->selfState != Redundancy::ServicesControl::Active && _events) _events->UnsubscribeAll(this);
}

void ServiceTcpClient::PostMessage(const std::shared_ptr<VelmarDbServiceCommon::DbServiceEvent>& event) const {
  if (!event) return;
  if (Conn link = GetLink()) link->Post(*event->GetJsonMsg()).Silent();
}

void ServiceTcpClient::_OnDbConnection(const Sync::Event& event) {
  const auto* db = dynamic_cast<const DbConnectionEvent*>(&event);
  if (db == nullptr) return;
  if (db->connected) {
    _Push(Network::JsonMsgDbConnected());
  } else {
    _Push(Network::JsonMsgDbDisconnected());
  }
}

}  // namespace VelmarDbService
