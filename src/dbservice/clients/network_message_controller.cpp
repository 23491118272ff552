/*
 * Turns connection events into client sessions and runs their requests on the worker pool. A login
 * first asks the throttle and is then checked at once, held on a timer, or refused and closed by a
 * timer. An accepted login links its connection to the session stored under the connection's id,
 * and later messages from that connection go through the gate onto the session's workflow.
 * _clients, _accepted and _refused share _clientsMutex, and a connection reaches a session only
 * while its pointer is in _accepted. A stop closes the gate, waits for running jobs, flushes
 * replies and only then stops the server.
 */
#include "dbservice/clients/network_message_controller.h"

#include <sstream>
#include <thread>
#include <vector>

#include "base/string_format.h"
#include "core/services_control.h"
#include "dbservice/service_config.h"
#include "diag/environment.h"
#include "diag/log_escape.h"

namespace VelmarDbService {

namespace {

// The login's text for the log without the words a client tried: with the defaults the
// login and the password are the same word.
std::wstring LoginLogText(const Network::JsonMsg& msg) {
  // Works on a serialized copy, so the message itself keeps both fields. When serializing or
  // printing fails the result is just msg.Name, so the words stay out of the log on those paths
  // too.
  JSON::Value value;
  if (!msg.Serialize(value).Silent().IsOk()) return msg.Name;
  value.Delete(L"login");
  value.Delete(L"password");
  try {
    return value.GetString();
  } catch (const std::exception&) {
    return msg.Name;
  }
}

// One request name's totals over the sessions. sum holds steps times average, because averages
// cannot be added: 2 steps at 10 and 6 steps at 20 give 140, and 140 / 8 is stored as 17, the
// fraction cut off.
struct MergedStat {
  DurStatData data;
  double sum = 0;
};

void Merge(MergedStat& into, const DurStatData& s) {
  into.data.steps += s.steps;
  // Both factors become double before they are multiplied, so a long-lived session's product
  // cannot overflow an integer.
  into.sum += static_cast<double>(s.steps) * static_cast<double>(s.average);
  // On equal maxima the part merged last supplies timeOfMax.
  if (s.max >= into.data.max) {
    into.data.max = s.max;
    into.data.timeOfMax = s.timeOfMax;
  }
  // A negative min in the total means that none has been taken yet. A part without steps has
  // measured nothing, so its min must not replace a real one.
  if (s.steps > 0 && (into.data.min < 0 || s.min < into.data.min)) into.data.min = s.min;
  into.data.ratio += s.ratio;
}

}  // namespace

NetworkMessageController::NetworkMessageController(Brain& brain)
    : Controller(brain, ControllerId::NetworkMessageController),
      _log(Environment()->DebugLog()),
      _jsonServer(std::make_shared<JsonServer>(&brain)),
      _worker(L"NetworkMessageController::BackgroundWorker"),
      _gate(std::make_shared<WorkerGate>()) {
  _worker.StartThreads(kClientWorkerThreads);
  // Opens the gate: until this pointer is set, Run drops what it is given.
  _gate->worker = &_worker;
  _brain.AddEventHandler(Sync::EvBrainStarted, [this](const Sync::Event&) { Init(); });
  // The stop comes in two events: this one only ends the intake and does not wait, EvBrainStopping
  // does the waiting and closing. DeInit repeats the first step itself, so it does not depend on
  // this event having come.
  _brain.AddEventHandler(Sync::EvServiceStopping, [this](const Sync::Event&) { _BeginStop(); });
  _brain.AddEventHandler(Sync::EvBrainStopping, [this](const Sync::Event&) { DeInit(); });
  _brain.AddEventHandler(kEvClientLogin, [this](const Sync::Event& e) { HandleLogin(e); });
  _brain.AddEventHandler(kEvClientMessage, [this](const Sync::Event& e) { HandleMessage(e); });
  _brain.AddEventHandler(kEvClientDisconnect, [this](const Sync::Event& e) { HandleDisconnect(e); });
}

// Asks twice whether the pool is open: here, and again on the worker thread just before the job
// starts. AddJob is called under the mutex, so Close cannot return while a job is being handed to
// the pool. The queued wrapper holds a plain pointer to the gate, which must therefore live until
// the pool's threads have stopped.
void NetworkMessageController::WorkerGate::Run(uint64_t workflowId, std::function<void()>&& job) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!worker) return;
  worker->AddJob(workflowId, [this, job = std::move(job)] {
    {
      std::lock_guard<std::mutex> entry(mutex);
      if (!worker) return;  // queued before a stop: dropped without touching the database
      // Counted under the same lock as the check. After Close, a job has either been counted, so
      // WaitIdle waits for it, or it finds the null worker and leaves.
      ++running;
    }
    // Counts the job out in a destructor, so that running also falls when job() throws and
    // WaitIdle does not wait for a job that has ended. The mutex is free while job() runs, so a
    // job may call Run itself.
    struct Leave {
      WorkerGate& gate;
      ~Leave() {
        std::lock_guard<std::mutex> exit(gate.mutex);
        if (--gate.running == 0) gate.idle.notify_all();
      }
    } leave{*this};
    job();
  });
}

// Cuts off the pool but does not touch running jobs; WaitIdle is for those. A second call changes
// nothing.
void NetworkMessageController::WorkerGate::Close() {
  std::lock_guard<std::mutex> lock(mutex);
  worker = nullptr;
}

// Meaningful only after Close, since otherwise a new job can start as soon as this returns. With
// nothing running it returns true without waiting.
bool NetworkMessageController::WorkerGate::WaitIdle(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(mutex);
  return idle.wait_for(lock, within, [this] { return running == 0; });
}

NetworkMessageController::~NetworkMessageController() {
  // Also covers a controller destroyed without DeInit: the gate closes before the threads stop, so
  // a late resume from a session finds no worker.
  _gate->Close();
  _worker.StopThreads();
  _jsonServer.reset();
  // Declared outside the lock's block, so the timers and sessions are destroyed at the end of the
  // function, without _clientsMutex held.
  std::map<const Network::IJsonTcpConnect*, Refused> refused;
  std::map<std::wstring, std::shared_ptr<ServiceTcpClient>> clients;
  {
    std::lock_guard<std::mutex> lock(_clientsMutex);
    refused.swap(_refused);
    clients.swap(_clients);
  }
}

void NetworkMessageController::Init() {
  auto config = _brain.GetStorage()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  ServiceConfig defaults;
  // cfg refers into config or to defaults, so both must stay in scope for as long as it is used.
  const ServiceConfig& cfg = config ? static_cast<const ServiceConfig&>(*config) : defaults;
  // Atomic because it is written here on the brain thread and read by DeInit on the main thread.
  _stopTimeoutMs = cfg.StopTimeoutMs;
  _dbShare->SetBounds(cfg.MaxDbWorkers, cfg.MaxDbWorkersPerTable);
  ErrInfo err = _jsonServer->Init(cfg);
  // Start is tried only after a good Init. A failure of either returns before the minute handler
  // is added, so a service without its listener logs no statistics.
  if (err.IsOk()) err = _jsonServer->Start();
  if (!err.IsOk()) {
    _log->LogRecord(err.GetErrorText());
    err.Silent();
    return;
  }
  _brain.AddEventHandler(Sync::EvNewMinute, [this](const Sync::Event&) { _StatisticsPass(); });
}

// Must not wait: it runs on the brain thread, for which a running job may itself be waiting.
void NetworkMessageController::_BeginStop() {
  _jsonServer->StopAccepting();
  _gate->Close();
}

// The order matters: jobs end first because they produce the replies, and the replies are flushed
// before Stop closes their connections. With the default of 5000 ms the waits add up to about 6 s
// at worst: 5 s, 500 ms after the cancel and 500 ms for the replies.
void NetworkMessageController::DeInit() {
  _BeginStop();
  const auto bound = std::chrono::milliseconds(_stopTimeoutMs.load());
  if (!_gate->WaitIdle(bound)) {
    // Past the bound the statements are cancelled; their requests fail and answer so.
    if (const auto& db = _brain.GetDbSchedule()) db->Engine()->CancelCalls();
    _gate->WaitIdle(std::chrono::milliseconds(500));
  }
  _FlushReplies(std::chrono::milliseconds(500));
  _jsonServer->Stop();
  _worker.StopThreads();
  // Frees the close timers outside the lock; the sessions stay in _clients until the destructor.
  std::map<const Network::IJsonTcpConnect*, Refused> refused;
  {
    std::lock_guard<std::mutex> lock(_clientsMutex);
    refused.swap(_refused);
  }
}

// Takes the sockets under the lock and polls them without it. Only sessions that still have a link
// are covered.
void NetworkMessageController::_FlushReplies(std::chrono::milliseconds within) {
  std::vector<std::shared_ptr<Network::ITcpSock>> sockets;
  {
    std::lock_guard<std::mutex> lock(_clientsMutex);
    for (auto& [id, session] : _clients) {
      if (auto link = session->GetLink()) {
        if (auto socket = link->GetTcpSocket()) sockets.push_back(std::move(socket));
      }
    }
  }
  // One deadline for all sockets together: if the first needs 300 of 500 ms, the others share the
  // remaining 200.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (const auto& socket : sockets) {
    while (socket->IsHandleValid() && socket->GetQueueSize() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::shared_ptr<ServiceTcpClient> NetworkMessageController::CreateClient(const Network::JsonMsgLogin& login) {
  auto session = ServiceTcpClient::Create(_brain, login.ClientId, login.client_type);
  // Captures the gate and not the controller: a session kept alive by a job may ask for another
  // run after the controller has gone, and the closed gate then drops it.
  session->SetWorkflowRunner([gate = _gate, workflow = session->GetWorkflowId()](std::function<void()> job) {
    gate->Run(workflow, std::move(job));
  });
  // The sessions share one object, so the worker bounds set in Init hold for all clients together,
  // not for each.
  session->SetDbShare(_dbShare);
  return session;
}

// Through the getters, which store the defaults of what is missing.
Redundancy::ServicesControl NetworkMessageController::_LoginServicesState() {
  return Redundancy::ServicesControlOf(_brain.GetRedundancyConfig().get(),
                                       [this] { return _brain.GetServerOperationState(); });
}

void NetworkMessageController::HandleLogin(const Sync::Event& event) {
  const auto& e = static_cast<const JsonTcpEventWithMessageBase&>(event);
  // The cast of a null message gives null as well, so the test below covers a missing message and
  // one of another type.
  const auto* login = dynamic_cast<const Network::JsonMsgLogin*>(e.msg.get());
  if (!e.conn || login == nullptr) {
    _log->LogRecord(L"Wrong login event; undefined peer or msg ptr");
    return;
  }
  const std::wstring id = e.conn->GetId();
  if (id.empty()) {
    _log->LogRecord(L"Misplaced message; undefined peer ID: " + cmn::LogEscaped(LoginLogText(*login)));
    e.conn->Disconnect();
    return;
  }
  auto socket = e.conn->GetTcpSocket();
  // Logins without a socket share the throttle entry of address 0.
  const uint32_t address = socket ? socket->GetTcpSockInfo().RemoteAddr.GetIPasBin() : 0;
  // Asked only after the early returns above, so an event rejected there leaves nothing open in
  // the throttle.
  const uint32_t wait = _throttle.Attempt(address);
  if (wait == LoginThrottle::kBusy) {
    _Refuse(e.conn);  // unchecked: a login of this address is waiting already
    return;
  }
  if (wait == 0) return _CheckLogin(e.conn, *login, address);
  // One line per held login: they come one at a time, a second apart at the most.
  _log->LogRecord(wstring_format(L"Login held back %u ms: refused logins from this address; peer %ls", wait,
                                 e.conn->GetRemoteAddr().c_str()));
  _HoldLogin(e.conn, e.msg, address, wait);
}

void NetworkMessageController::_CheckLogin(const std::shared_ptr<Network::IJsonTcpConnect>& conn,
                                           const Network::JsonMsgLogin& login, uint32_t address) {
  const std::wstring id = conn->GetId();
  auto config = _brain.GetStorage()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  // Without a stored configuration there is nothing to check against: the login is refused and
  // counts against its address like a wrong password.
  if (!config || !config->ValidateLogin(login.login, login.password)) {
    _throttle.Done(address, LoginThrottle::Outcome::Refused);
    _log->LogRecord(L"Incorrect login or password; peer " + conn->GetRemoteAddr());
    _Refuse(conn);
    return;
  }
  // Reported before the client limit is looked at, so right words clear the address even when the
  // table is full.
  _throttle.Done(address, LoginThrottle::Outcome::Accepted);
  std::shared_ptr<Network::IJsonTcpConnect> replaced;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(_clientsMutex);
    auto it = _clients.find(id);
    // The limit applies to new ids only, and 0 means none. With MaxClients 2 and c1 and c2 logged
    // in, c3 is refused while another login of c1 takes its session over.
    if (it == _clients.end() && config->MaxClients != 0 && _clients.size() >= config->MaxClients) {
      full = true;
    } else if (it == _clients.end()) {
      auto session = CreateClient(login);
      session->SetLink(conn);
      _clients.emplace(id, std::move(session));
    } else {
      // The newest login wins: a station back from a network failure takes its session over.
      replaced = it->second->SetLink(conn);
      // A second login on the same connection gets its own link back; without the reset it would
      // be disconnected below.
      if (replaced == conn) replaced.reset();
      // Done under the same lock as the relinking, so no message of the old connection can still
      // pass as accepted afterwards.
      if (replaced) _accepted.erase(replaced.get());
    }
    if (!full) _accepted.insert(conn.get());
  }
  if (full) {
    // Told why, then closed like a refused login: the reply has time to leave.
    _log->LogRecord(wstring_format(L"Login refused: %u clients are logged in (MaxClients); peer %ls",
                                   config->MaxClients, conn->GetRemoteAddr().c_str()));
    ServiceTcpClient::PostErrorMsg(conn, login.MsgId, L"Too many clients");
    _Refuse(conn);
    return;
  }
  if (replaced) replaced->Disconnect();
  Network::JsonMsgSuccessLoginResult reply;
  reply.AckMsgId = login.MsgId;
  reply.server_state = _LoginServicesState();
  conn->Post(reply).Silent();
}

void NetworkMessageController::_HoldLogin(const std::shared_ptr<Network::IJsonTcpConnect>& conn,
                                          const std::shared_ptr<Network::JsonMsg>& msg, uint32_t address,
                                          uint32_t waitMs) {
  Refused entry;
  entry.conn = conn;
  entry.heldLogin = msg;
  entry.address = address;
  entry.closeTimer = std::make_unique<cmn::SimpleTimerCb>();
  std::weak_ptr<Network::IJsonTcpConnect> weak = conn;
  // Moves to the brain thread, because _ReleaseHeld leads to the throttle, which belongs to that
  // thread.
  entry.closeTimer->SetCallback([this, weak] { _brain.DoVoidFuncAsync([this, weak] { _ReleaseHeld(weak); }); });
  // Taken before the move empties entry; the timer object itself stays where it is.
  cmn::SimpleTimerCb* timer = entry.closeTimer.get();
  std::lock_guard<std::mutex> lock(_clientsMutex);
  _refused[conn.get()] = std::move(entry);
  // Started after the entry is stored and under the lock that _ReleaseHeld takes, so even a very
  // short wait finds its entry.
  timer->StartTimer(waitMs);
}

void NetworkMessageController::_ReleaseHeld(const std::weak_ptr<Network::IJsonTcpConnect>& weak) {
  auto conn = weak.lock();
  if (!conn) return;
  Refused held;
  {
    std::lock_guard<std::mutex> lock(_clientsMutex);
    auto found = _refused.find(conn.get());
    // Gone (closed meanwhile, which the disconnect has told the throttle) or already refused.
    if (found == _refused.end() || !found->second.heldLogin) return;
    // Taken out before the check, because a refusal in _CheckLogin stores a new entry for the same
    // connection. held also keeps the message alive while login points into it, and its timer is
    // destroyed outside the lock.
    held = std::move(found->second);
    _refused.erase(found);
  }
  const auto* login = dynamic_cast<const Network::JsonMsgLogin*>(held.heldLogin.get());
  if (login != nullptr) _CheckLogin(conn, *login, held.address);
}

void NetworkMessageController::_Refuse(const std::shared_ptr<Network::IJsonTcpConnect>& conn) {
  // Closed by a timer, not at once: a guesser gets one try per second and connection.
  Refused entry;
  // Keeps the connection alive until the timer has closed it and the disconnect event removes the
  // entry.
  entry.conn = conn;
  entry.closeTimer = std::make_unique<cmn::SimpleTimerCb>();
  std::weak_ptr<Network::IJsonTcpConnect> weak = conn;
  entry.closeTimer->SetCallback([this, weak] {
    auto c = weak.lock();
    if (!c) return;
    c->Disconnect();
    // The exchange reports no close that we make ourselves: take the path of a peer's close,
    // which also frees this entry.
    _brain.FireAsyncEvent(std::make_shared<ClientTcpDisconnectEvent>(c));
  });
  cmn::SimpleTimerCb* timer = entry.closeTimer.get();
  std::lock_guard<std::mutex> lock(_clientsMutex);
  _refused[conn.get()] = std::move(entry);
  timer->StartTimer(kRefusedLoginCloseMs);
}

void NetworkMessageController::HandleMessage(const Sync::Event& event) {
  const auto& e = static_cast<const JsonTcpEventWithMessageBase&>(event);
  if (!e.conn || !e.msg) {
    _log->LogRecord(L"Wrong message event; undefined peer or msg ptr");
    return;
  }
  const std::wstring id = e.conn->GetId();
  if (id.empty()) return;
  std::unique_lock<std::mutex> lock(_clientsMutex);
  auto it = _clients.find(id);
  // The id alone is not enough: a refused connection can carry the id of a live session. Only the
  // pointer in _accepted tells which connection has logged in.
  if (it != _clients.end() && _accepted.count(e.conn.get()) != 0) {
    auto session = it->second;
    auto msg = e.msg;
    auto conn = e.conn;
    // The job owns the session, message and connection, since it may start after a disconnect has
    // removed the session from the table. Run locks the gate's mutex while _clientsMutex is held,
    // so code holding the gate's mutex must not take _clientsMutex.
    _gate->Run(session->GetWorkflowId(), [session, msg, conn] { session->HandleMessage(msg, conn); });
    return;
  }
  auto refused = _refused.find(e.conn.get());
  if (refused != _refused.end()) {
    // One line per refused connection: its flood must not flood the log.
    if (refused->second.requestLogged) return;
    refused->second.requestLogged = true;
  }
  lock.unlock();
  _log->LogRecord(L"Invalid message; undefined client ID: " + cmn::LogEscaped(id));
}

void NetworkMessageController::HandleDisconnect(const Sync::Event& event) {
  const auto& e = static_cast<const JsonTcpEventWithMessageBase&>(event);
  if (!e.conn) {
    _log->LogRecord(L"Wrong disconnect event; undefined peer or msg ptr");
    return;
  }
  const std::wstring id = e.conn->GetId();
  // leaving and refused are declared outside the lock, so what they release at the end is
  // destroyed without it.
  std::shared_ptr<ServiceTcpClient> leaving;
  Refused refused;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(_clientsMutex);
    auto r = _refused.find(e.conn.get());
    if (r != _refused.end()) {
      refused = std::move(r->second);
      _refused.erase(r);
      // Ends the address's wait without counting a refusal.
      if (refused.heldLogin) _throttle.Done(refused.address, LoginThrottle::Outcome::Dropped);
    }
    // The set holds bare pointers, so the entry must go now: a later connection could be created
    // at the same address and pass as accepted.
    accepted = _accepted.erase(e.conn.get()) != 0;
    auto it = _clients.find(id);
    if (accepted && it != _clients.end() && it->second->GetLink() == e.conn) {
      // Never wait here: a running job may itself wait for this thread. It keeps its
      // session alive and frees it when it ends.
      leaving = it->second;
      leaving->Close();
      _worker.ClearPending(leaving->GetWorkflowId());
      _clients.erase(it);
    }
  }
  // Closes of refused connections, and of those that never logged in, also end here.
  if (!accepted) _log->LogRecord(L"Invalid disconnect message; undefined peer ID: " + cmn::LogEscaped(id));
}

std::wstring NetworkMessageController::BuildStatisticsText() {
  // Rebuilt from the sessions' running totals on every pass, so nothing is counted twice.
  std::map<std::wstring, MergedStat> merged;
  {
    std::lock_guard<std::mutex> lock(_clientsMutex);
    if (_clients.empty()) return std::wstring();
    for (auto& [id, session] : _clients) {
      // Runs under _clientsMutex, so the callback must not take it; it touches only merged.
      session->CollectStatistics([&merged](const std::wstring& name, const DurStatData& s) {
        auto [it, added] = merged.try_emplace(name);
        if (added) it->second.data.name = std::make_shared<const std::wstring>(name);
        Merge(it->second, s);
      });
    }
  }
  std::wstring text;
  for (auto& [name, m] : merged) {
    // Without steps the average is left as it was, which avoids a division by zero.
    if (m.data.steps > 0) m.data.average = static_cast<int64_t>(m.sum / m.data.steps);
    text += m.data.ToString();
    text += L"\r\n";
  }
  return text;
}

void NetworkMessageController::_StatisticsPass() {
  const std::wstring text = BuildStatisticsText();
  if (!text.empty()) _log->LogRecord(text);
}

}  // namespace VelmarDbService
