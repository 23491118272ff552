/*
 * Turns the bytes of one TCP socket into JSON messages and binary packets for a receiver or a
 * pipe, and frames outgoing ones. OnDataReceived runs a byte-level state machine: text goes
 * through _JsonPart and the splitter to _Deliver, which either wakes a thread blocked in Send or
 * calls the receiver. Ends of all kinds meet in _End, where the atomic _open lets a single thread
 * do the work. The manager is held weakly and locked for each use, so a connection can outlive it.
 * ErrInfo converts to true on success, and a freshly built one stands for success.
 */
#include "jsonmsg/json_tcp_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "base/clocks.h"
#include "base/string_format.h"
#include "diag/environment.h"
#include "diag/log_escape.h"
#include "jsonmsg/json_tcp_manager.h"
#include "net/base_sock.h"

namespace Network {

namespace {

// The frame header has two bytes for the length, so 65535 is the largest payload it can describe.
constexpr unsigned long kMaxBinaryPayload = 65535;
// Two thresholds instead of one: binary sending stops above 100 and resumes at 10 or fewer, so a
// queue hovering near one value does not switch between accepting and refusing on each packet.
constexpr unsigned long kDrainStart = 100;
constexpr unsigned long kDrainEnd = 10;

ErrInfo Failure(const char* method, const wchar_t* text) {
  ErrInfo err(method, __FILE__, __LINE__);
  err.StrError(text);
  return err;
}

// The frame's packet, then an attachment that is already a packet, uncopied and in one call:
// nothing another thread sends can come between them.
ErrInfo SendFrame(ITcpSock& socket, const std::shared_ptr<Packet>& frame, const std::shared_ptr<Packet>& attachment) {
  // An empty attachment is treated like none, so the socket gets the frame alone.
  if (!attachment || attachment->GetDataSize() == 0) return socket.Send(frame);
  std::shared_ptr<Packet> both[2] = {frame, attachment};
  return socket.Send(both, 2);
}

}  // namespace

// Gives an empty string when there is no socket, so callers need no check of their own.
std::wstring IJsonTcpConnect::GetRemoteAddr() const {
  auto socket = GetTcpSocket();
  return socket ? socket->GetTcpSockInfo().RemoteAddr.ToString() : std::wstring();
}

TlsPeer IJsonTcpConnect::GetTlsPeer() const {
  auto socket = GetTcpSocket();
  return socket ? socket->GetTlsPeer() : TlsPeer();
}

// The event handlers call shared_from_this, which needs an object already owned by a shared_ptr;
// building through here guarantees that.
std::shared_ptr<JsonTcpConnect> JsonTcpConnect::Create(std::weak_ptr<JsonTcpManager> manager,
                                                       const std::shared_ptr<ITcpSock>& socket,
                                                       INetworkEncoder* encoder, bool outgoing) {
  return std::shared_ptr<JsonTcpConnect>(new JsonTcpConnect(std::move(manager), socket, encoder, outgoing));
}

JsonTcpConnect::JsonTcpConnect(std::weak_ptr<JsonTcpManager> manager, const std::shared_ptr<ITcpSock>& socket,
                               INetworkEncoder* encoder, bool outgoing)
    : _socket(socket),
      _errorState(L""),
      _parseState(L""),
      _outgoing(outgoing),
      _manager(std::move(manager)),
      _splitter(encoder),
      _encoder(encoder) {
  // A manager that is already gone leaves the members at their defaults. If it requires no login,
  // the connection counts as logged in from the start and the full limits hold from the first
  // byte.
  if (auto m = _manager.lock()) {
    _debugLog = m->DebugLogPtr();
    _logPrefix = m->LogPrefix();
    _logEnabled = m->LogEnabled();
    _clock = m->Clock();
    _replyTimeoutMs = m->ReplyTimeoutMs();
    _loggedIn = !m->LoginRequired();
    _limits = m->Limits();
    _splitter.SetTreeBounds(m->MaxTextTreeBytes(), m->TreeAccount());
  }
  // TouchTimeStamps and _createdAt below call the clock, so it must be set before them.
  if (!_clock) _clock = &hrt::GetClock;
  // An outgoing socket gets the option in OnConnect instead, once its connection is made.
  if (!outgoing) _NoDelay();
  _ApplyLimits();
  TouchTimeStamps();
  _createdAt = _Now();
}

// The pipes hold a raw pointer to this object, so they are released before anything else is torn
// down. The quiet end then closes the socket without calling the receiver.
JsonTcpConnect::~JsonTcpConnect() {
  ClearBinPipes();
  DisconnectQuietly();
}

uint64_t JsonTcpConnect::_Now() const { return _clock(); }

// Every message is written whole, and a request waits for its reply: Nagle's delay only adds
// a delayed-ACK wait to each round trip.
void JsonTcpConnect::_NoDelay() {
  // A socket that is not a BaseSock gives no descriptor and is left as it is. The option is only a
  // speed-up, so the result of setsockopt is not checked.
  auto* base = dynamic_cast<BaseSock*>(_socket.get());
  const int fd = base ? base->GetSystemHandle() : -1;
  if (fd < 0) return;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void JsonTcpConnect::TouchTimeStamps() {
  const uint64_t now = _Now();
  _lastRecv = now;
  _lastSend = now;
}

// Setting a non-empty id is what marks the connection as logged in; an empty one changes the id
// but never logs it out. The wider limits are not applied here: _JsonPart does that on the
// receiving side, once the splitter holds no partial text.
void JsonTcpConnect::SetId(const std::wstring& id) {
  {
    std::lock_guard<std::mutex> lock(_idMutex);
    _id = id;
  }
  // The client chose the id: its records must not carry its line breaks.
  const std::wstring shown = cmn::LogEscaped(id);
  _errorState.SetInfoStr(shown);
  _parseState.SetInfoStr(shown);
  if (!id.empty()) _loggedIn = true;
}

std::wstring JsonTcpConnect::GetId() const {
  std::lock_guard<std::mutex> lock(_idMutex);
  return _id;
}

unsigned long JsonTcpConnect::GetIndex() const {
  auto m = _manager.lock();
  return m ? m->GetIndex() : 0;
}

std::wstring JsonTcpConnect::_LogText() const {
  if (!_socket) return _logPrefix + L": ";
  return wstring_format(L"%ls(addr=%ls): ", _logPrefix.c_str(), GetRemoteAddr().c_str());
}

// A negative level means the record is wanted at any log level. Otherwise the comparison is
// strict: 3 needs a log level of 4 or more. Callers ask this before building costly texts such as
// ToString.
bool JsonTcpConnect::_LogWanted(int aboveLevel) const {
  if (!_logEnabled || !_debugLog) return false;
  return aboveLevel < 0 || _debugLog->GetLogLevel() > aboveLevel;
}

void JsonTcpConnect::_Log(int aboveLevel, const std::wstring& text) const {
  if (_LogWanted(aboveLevel)) _debugLog->LogRecord(_LogText() + text);
}

void JsonTcpConnect::_ApplyLimits() {
  if (_loggedIn) {
    _splitter.SetLimits(_limits.MaxText, _limits.MaxAttachment);
  } else {
    _splitter.SetLimits(_limits.MaxTextBeforeLogin, _limits.MaxAttachmentBeforeLogin);
  }
}

// ---- Receiving -------------------------------------------------------------------------------

void JsonTcpConnect::OnDataReceived(ITcpSock* socket, const std::shared_ptr<Packet>& packet) {
  // Data from another socket, or arriving after the end, is dropped. The shared pointer below
  // keeps this object alive even if a callback gives up the last other reference.
  if (socket != _socket.get() || !packet || !_open) return;
  auto self = shared_from_this();
  _lastRecv = _Now();
  const char* data = packet->GetDataPtr();
  size_t size = packet->GetDataSize();
  // The state outlives the packet, so a frame may be split at any byte and one packet may hold
  // several frames. _open is tested on each turn because a callback can end the connection midway.
  while (size > 0 && _open) {
    size_t used = 1;
    switch (_recvState) {
      case 0:
        // 0xFF never occurs in UTF-8, so as the first byte of a frame it can only mean a binary
        // one.
        if (static_cast<uint8_t>(*data) == 0xFF) {
          _recvState = 3;
        } else {
          _recvState = 1;
          // The byte belongs to the text, so it is not consumed: the next turn hands it to
          // _JsonPart.
          used = 0;
        }
        break;
      case 1: {
        bool handled = false;
        used = _JsonPart(data, size, handled);
        // Until the splitter is done the state stays 1, so a 0xFF byte in later data goes to the
        // splitter and is not taken for a binary marker.
        if (handled) _recvState = 0;
        break;
      }
      case 3:
        _binType = static_cast<uint8_t>(*data);
        _recvState = 4;
        break;
      case 4:
        // The length comes low byte first. With 0x10 here and 0x02 in the next state, it becomes
        // 0x0210, or 528.
        _binLength = static_cast<uint8_t>(*data);
        _recvState = 5;
        break;
      case 5:
        _binLength |= static_cast<uint16_t>(static_cast<uint8_t>(*data) << 8);
        // A zero length has no payload bytes to wait for, so the frame ends here and the pipe gets
        // nothing.
        if (_binLength == 0) {
          _recvState = 0;
        } else {
          _payload = std::make_unique<Packet>(_binLength);
          _recvState = 2;
        }
        break;
      case 2: {
        // Takes no more than the frame lacks. With a length of 300, 200 bytes held and 150
        // arriving, room is 100; the remaining 50 start the next frame.
        const size_t room = _binLength - _payload->GetDataSize();
        used = size < room ? size : room;
        _payload->Append(data, static_cast<unsigned long>(used));
        if (_payload->GetDataSize() == _binLength) _BinaryPayload();
        break;
      }
    }
    data += used;
    size -= used;
  }
  // Ended from a callback of this packet, or by a thread that could not close the socket.
  if (!_open) _ReleaseBuffers();
}

// The state is reset and the payload moved out before the pipe is called, so the connection is
// ready for the next frame whatever the pipe does. Without an enabled receive pipe the payload is
// dropped.
void JsonTcpConnect::_BinaryPayload() {
  _recvState = 0;
  std::unique_ptr<Packet> payload = std::move(_payload);
  if (_recvPipe && _recvPipeEnabled) _recvPipe->Send(std::move(payload));
}

// May be called from any thread: the gate is only stored here, and _JsonPart installs it before it
// next feeds the splitter, which is thus not changed while it parses.
void JsonTcpConnect::SetTextGate(std::function<bool(std::string_view text)> gate) {
  std::lock_guard<std::mutex> lock(_gateMutex);
  _newGate = std::move(gate);
  _gateChanged = true;
}

// Returns how many bytes were used; `handled` tells the caller that the next byte starts a new
// frame. Returning the full size discards the rest of the packet, as is done once the connection
// has ended.
size_t JsonTcpConnect::_JsonPart(const char* data, size_t size, bool& handled) {
  // The flag is cleared before the lock is taken. A gate set in between is installed now and once
  // more on the next call; in the other order its flag could be cleared without it being
  // installed.
  if (_gateChanged.exchange(false)) {
    std::lock_guard<std::mutex> lock(_gateMutex);
    _splitter.SetTextGate(_newGate);
  }
  if (!_loggedIn.load()) {
    // Nothing may be under way when the bounds change: only between texts.
  } else if (_splitter.BufferedBytes() == 0) {
    _ApplyLimits();
  }
  ErrInfo err(__func__, __FILE__, __LINE__);
  const JSON::Value* value = nullptr;
  std::unique_ptr<JsonMsg> flat;
  std::vector<char> attachment;
  const size_t used = _splitter.ConsumeUtf8Stream(data, size, err, value, flat, attachment);
  if (auto manager = _manager.lock()) {
    // Reporting the new amount can make the manager end this very connection, hence the check of
    // _open right after.
    _CountPending(manager.get());
    if (!_open) return size;  // it held the most of all connections
  }
  if (_splitter.TextTaken()) handled = true;
  if (!err.IsOk()) {
    const std::wstring text = err.GetErrorStr();
    err.Silent();
    // After a fatal error the splitter cannot go on, so the connection ends. The other errors cost
    // one text, and reading continues with the bytes that follow.
    if (_splitter.IsFatal()) {
      _ErrorEnd(text);
      return size;
    }
    if (_splitter.IsTreeRefused()) {
      // Every one: reaching a tree bound takes a text that large, or others holding much at once.
      if (_debugLog) _debugLog->LogRecord(_LogText() + cmn::LogEscaped(GetId()) + L": " + text);
    } else {
      ErrInfo parse(__func__, __FILE__, __LINE__);
      parse.StrError(cmn::LogEscaped(GetId()) + L": JSON parse error: " + text);
      _parseState.SetState(parse);
    }
  }
  // Neither form of a message is ready: more bytes are needed, or the text was refused.
  if (!value && !flat) return used;
  handled = true;
  _Deliver(value, std::move(flat), attachment);
  _splitter.ReleaseValue();  // the message holds what it needs; a large tree goes back at once
  return used;
}

// `flat`: the message already read from its text, else made of `value`.
void JsonTcpConnect::_Deliver(const JSON::Value* value, std::unique_ptr<JsonMsg> flat,
                              std::vector<char>& attachment) {
  auto manager = _manager.lock();
  if (!manager) return;
  std::shared_ptr<JsonMsg> msg;
  if (flat) {
    if (_socket) flat->SenderAddr = _socket->GetTcpSockInfo().RemoteAddr;
    msg = std::move(flat);
  } else {
    SockAddr from;
    if (_socket) from = _socket->GetTcpSockInfo().RemoteAddr;
    msg.reset(JsonMsg::Create(*value, manager->Factory(), &from));
  }
  if (!msg) {
    ErrInfo err(__func__, __FILE__, __LINE__);
    err.StrError(cmn::LogEscaped(GetId()) + L": Can not create JsonMsg");
    return;
  }
  msg->Attachment = std::move(attachment);
  // A non-zero AckMsgId is looked up among the waiting requests. With a Send waiting on id 7, a
  // message acknowledging 7 goes to that thread and not to the receiver. If nobody waits, for
  // instance after a time-out, it goes on to the receiver like any other message.
  if (msg->AckMsgId != 0) {
    std::shared_ptr<JsonTcpRequest> waiting;
    {
      std::lock_guard<std::mutex> lock(_requestsMutex);
      auto found = _requests.find(msg->AckMsgId);
      if (found != _requests.end()) {
        waiting = found->second;
        // Stored under the mutex that the waiter holds when it tests Reply. The local shared
        // pointer keeps the request alive for the wake-up after the unlock, even if the waiter has
        // erased it by then.
        waiting->Reply = msg;
      }
    }
    if (waiting) {
      // Woken after the unlock: the waiter does not wake only to block on the mutex.
      waiting->Cond.notify_all();
      return;
    }
  }
  IJsonTcpReceiver* receiver = manager->Receiver();
  // Idle messages stop here; their arrival has already renewed _lastRecv in OnDataReceived.
  if (!receiver || msg->Name == JsonMsgIdle::NameString) return;
  // The text of a message is made only when it is written.
  if (_LogWanted(3)) _Log(3, L"<== recv: " + msg->ToString());
  std::shared_ptr<IJsonTcpConnect> self = shared_from_this();
  receiver->OnMsgReceived(self, msg);
}

void JsonTcpConnect::_ErrorEnd(const std::wstring& text) {
  if (!_open) return;
  ErrInfo err(__func__, __FILE__, __LINE__);
  err.StrError(std::wstring(text));
  if (_debugLog) _debugLog->LogRecord(_LogText() + cmn::LogEscaped(GetId()) + L": " + text);
  _End(&err, true);
  err.Silent();
}

// ---- Socket events -----------------------------------------------------------------------------

void JsonTcpConnect::OnConnect(ITcpSock* socket) {
  if (socket != _socket.get()) return;
  auto self = shared_from_this();
  _Log(1, L"Connect peer. TCP notification OnConnect");
  _NoDelay();
  auto manager = _manager.lock();
  if (manager && manager->Receiver()) manager->Receiver()->OnConnect(self);
}

// A close by the peer is reported as a plain disconnect, a socket error as OnError. When this side
// ended the connection, _open is already false and the notification is ignored.
void JsonTcpConnect::OnClose(ITcpSock* socket, const ErrInfo&) {
  if (socket != _socket.get() || !_open) return;
  auto self = shared_from_this();
  _Log(1, L"Disconnect peer. TCP notification OnClose");
  _End(nullptr, true);
}

void JsonTcpConnect::OnError(ITcpSock* socket, const ErrInfo& error) {
  if (socket != _socket.get() || !_open) return;
  auto self = shared_from_this();
  _Log(1, L"Disconnect peer. TCP notification OnError" + error.GetErrorTextShort());
  _End(&error, true);
}

// Does not ask for _open: by the time the socket is released the connection has usually ended, and
// this is when its buffers can go.
void JsonTcpConnect::OnReleased(ITcpSock* socket) {
  if (socket == _socket.get()) _ReleaseBuffers();
}

void JsonTcpConnect::Disconnect() { _End(nullptr, true); }

void JsonTcpConnect::DisconnectQuietly() { _End(nullptr, false); }

// A null `error` means an ordinary disconnect, and `report` decides whether the receiver hears of
// it. The order matters: _open goes false first, then the waiters are woken, the receiver is told,
// the manager forgets the connection, and the socket closes last.
void JsonTcpConnect::_End(const ErrInfo* error, bool report) {
  bool expected = true;
  // Only the first caller gets past this exchange, so the receiver is told of the end at most once
  // however many threads arrive here.
  if (!_open.compare_exchange_strong(expected, false)) {
    // The manager's Stop: another thread may still be reporting the end under the socket's
    // lock; closing again waits for it (unless that could deadlock), so a Stop that returns
    // leaves no report running.
    if (!report && _socket) _socket->Close();
    return;
  }
  // Null inside the destructor, which reports nothing.
  std::shared_ptr<JsonTcpConnect> self = weak_from_this().lock();
  auto manager = _manager.lock();
  {
    // Under the mutex: a Send between its check and its wait is not missed.
    std::lock_guard<std::mutex> lock(_requestsMutex);
    for (auto& entry : _requests) entry.second->Cond.notify_all();
  }
  // Reported while still in the manager's table: an idle pass or a Stop meanwhile finds it
  // ended and adds nothing.
  IJsonTcpReceiver* receiver = manager && report && self ? manager->Receiver() : nullptr;
  if (receiver && !error) {
    receiver->OnDisconnect(self);
  } else if (receiver && manager->IsStarted()) {
    receiver->OnError(self, *error);
  }
  if (manager) {
    // Off the total at once: the buffers themselves go when the socket has closed.
    if (const size_t held = _pendingCounted.exchange(0)) manager->AddPending(-static_cast<int64_t>(held));
    manager->EraseConnect(_socket.get());
  }
  _Log(1, L"Peer disconnected.");
  // The buffers go in OnReleased, under the socket's lock, when the close completes: here at
  // once, or on the service thread when the close was left to it.
  if (_socket) _socket->Close();
}

void JsonTcpConnect::_ReleaseBuffers() {
  _splitter.Release();
  _payload.reset();
  _recvState = 0;
  if (auto manager = _manager.lock()) _CountPending(manager.get());
}

// Keeps the manager's total right by sending differences. Growing from 100 to 250 buffered bytes
// adds 150, and dropping to 0 then adds -250. An ended connection counts as 0 even while its
// buffers still exist.
void JsonTcpConnect::_CountPending(JsonTcpManager* manager) {
  const size_t now = _open ? _splitter.BufferedBytes() : 0;
  const size_t before = _pendingCounted.exchange(now);
  if (now != before) manager->AddPending(static_cast<int64_t>(now) - static_cast<int64_t>(before));
}

// ---- Sending -----------------------------------------------------------------------------------

ErrInfo JsonTcpConnect::Post(const JsonMsg& msg) {
  if (_LogWanted(3) && msg.Name != JsonMsgIdle::NameString) _Log(3, L"==> post: " + msg.ToString());
  auto packet = std::make_shared<Packet>(0);
  return _PostFramed(msg.ToPacket(*packet, false), packet, msg.AttachmentPacket);
}

// Sends a frame that is already written, so one packet can serve many connections without being
// serialized again for each.
ErrInfo JsonTcpConnect::PostFrame(const std::shared_ptr<const JsonFrame>& frame) {
  if (!frame) return Failure(__func__, L"No frame to post");
  if (_LogWanted(3) && frame->Name() != JsonMsgIdle::NameString) {
    _Log(3, wstring_format(L"==> post: \"%ls\" #%u (%zu bytes, shared)", frame->Name().c_str(), frame->MsgId(),
                           frame->Size()));
  }
  return _PostFramed(ErrInfo(__func__, __FILE__, __LINE__), frame->SharedPacket(), nullptr);
}

// `err`: how writing the frame went.
ErrInfo JsonTcpConnect::_PostFramed(ErrInfo err, const std::shared_ptr<Packet>& packet,
                                    const std::shared_ptr<Packet>& attachment) {
  // Each step runs only if the one before it succeeded, so the first failure is the one logged and
  // returned.
  if (err && !_socket) err = Failure(__func__, L"Can not send to closed socket");
  if (err) err = SendFrame(*_socket, packet, attachment);
  if (err) {
    _lastSend = _Now();
  } else {
    _Log(-1, L"==> post error: " + err.GetErrorTextShort());
  }
  return err;
}

// Blocks the calling thread until _Deliver stores a reply, the connection ends or the time-out
// passes. `reply` is set only when an answer came.
ErrInfo JsonTcpConnect::Send(const JsonMsg& msg, std::shared_ptr<JsonMsg>& reply) {
  if (_LogWanted(3)) _Log(3, L"==> send: " + msg.ToString());
  auto packet = std::make_shared<Packet>(0);
  ErrInfo err = msg.ToPacket(*packet, true);
  if (!err) return err;
  auto request = std::make_shared<JsonTcpRequest>(msg.MsgId);
  {
    std::lock_guard<std::mutex> lock(_requestsMutex);
    // Registered before the frame is sent: a fast peer may answer before this thread starts to
    // wait, and _Deliver must already find the entry. The wait then sees Reply set and returns at
    // once.
    _requests[msg.MsgId] = request;
  }
  err = _socket ? SendFrame(*_socket, packet, msg.AttachmentPacket)
                : Failure(__func__, L"JsonTcpConnect::Send: Can not send to closed socket");
  if (!err) {
    _Log(-1, L"==> send error: " + err.GetErrorTextShort());
    std::lock_guard<std::mutex> lock(_requestsMutex);
    _requests.erase(msg.MsgId);
    return err;
  }
  _lastSend = _Now();
  std::shared_ptr<JsonMsg> answer;
  {
    std::unique_lock<std::mutex> lock(_requestsMutex);
    // The monotonic clock: a wall-clock step must not cut or stretch the wait.
    request->Cond.wait_for(lock, std::chrono::milliseconds(_replyTimeoutMs),
                           [&] { return request->Reply != nullptr || !_open; });
    // Read before the reason for waking is examined, so a reply that arrived just before a close
    // or the time-out still counts.
    answer = request->Reply;
    auto found = _requests.find(msg.MsgId);
    // Another Send with the same MsgId may have replaced the entry; this one removes only its own.
    if (found != _requests.end() && found->second == request) _requests.erase(found);
  }
  if (!answer && !_open) return Failure(__func__, L"Connection closed while waiting for the reply");
  if (!answer) return Failure(__func__, L"Reply timeout");
  // Set for an error answer too: the caller gets the message in `reply` and its text as the
  // returned failure.
  reply = answer;
  if (answer->Name != JsonMsgError::NameString) return ErrInfo(__func__, __FILE__, __LINE__);
  auto* error = dynamic_cast<JsonMsgError*>(answer.get());
  ErrInfo failure(__func__, __FILE__, __LINE__);
  failure.StrError(error ? error->Text : std::wstring(L"Undefined error"));
  return failure;
}

// A null payload passes; both Post overloads then return success without sending. Only failures
// are recorded here, since _SendBinary records the outcome of a packet that goes on.
ErrInfo JsonTcpConnect::_CheckBinary(const Packet* payload) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (!_open) {
    err.StrError(L"Not connected");
  } else if (payload && payload->GetDataSize() > kMaxBinaryPayload) {
    err.StrError(L"Binary packet is too big");
  } else if (!_socket) {
    err.StrError(L"Can not send to closed socket");
  }
  if (!err) _errorState.SetState(err);
  return err;
}

// Takes the packet only once the checks have passed. With the send pipe disabled it returns
// success and leaves the packet with the caller, as it also does when a check fails. After the
// move the packet is gone, even if the queue refuses it.
ErrInfo JsonTcpConnect::Post(std::unique_ptr<Packet>& packet) {
  if (!_sendPipeEnabled) return ErrInfo(__func__, __FILE__, __LINE__);
  ErrInfo err = _CheckBinary(packet.get());
  if (!err || !packet) return err;
  std::shared_ptr<Packet> payload(std::move(packet));
  return _SendBinary(payload);
}

// Unlike the overload above, this one does not look at the send pipe switch.
ErrInfo JsonTcpConnect::Post(const std::shared_ptr<Packet>& packet) {
  ErrInfo err = _CheckBinary(packet.get());
  if (!err || !packet) return err;
  return _SendBinary(packet);
}

// Refuses packets while the queue is long instead of adding to it. At 100 a packet is still sent;
// at 101 draining starts and packets are refused until the queue is at 10 or below, and the packet
// that finds it so is sent.
ErrInfo JsonTcpConnect::_SendBinary(const std::shared_ptr<Packet>& payload) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  const unsigned long queued = _socket->GetQueueSize();
  if (_draining) {
    if (queued > kDrainEnd) err.StrError(L"Can not send: queue draining in progress");
    else _draining = false;
  } else if (queued > kDrainStart) {
    _draining = true;
    err.StrError(L"Can not send: queue size is too big, starting to drain");
  }
  if (err) {
    const unsigned long size = payload->GetDataSize();
    auto header = std::make_shared<Packet>(4);
    // The marker, a type of 0, then the length low byte first, as OnDataReceived reads it: 300
    // gives 0x2C and 0x01. _CheckBinary has limited the size, so two bytes suffice.
    const char bytes[4] = {'\xFF', 0, static_cast<char>(size & 0xFF), static_cast<char>(size >> 8)};
    header->Append(bytes, 4);
    // Sent in one call, so no other thread's frame can come between the header and its payload.
    std::shared_ptr<Packet> both[2] = {header, payload};
    err = _socket->Send(both, 2);
  }
  _errorState.SetState(err);
  return err;
}

// ---- Pipes -------------------------------------------------------------------------------------

void JsonTcpConnect::SetBinPipesEnabled(bool send, bool recv) {
  _sendPipeEnabled = send;
  _recvPipeEnabled = recv;
}

void JsonTcpConnect::SetBinPipes(PacketPipeManager& pipes, const std::wstring& sendPipe, const std::wstring& recvPipe) {
  SetSendBinPipe(pipes, sendPipe);
  SetRecvBinPipe(pipes, recvPipe);
}

// The object's address serves as its user key in the pipe. The old pipe is released before the new
// one is taken, and an empty name only detaches.
void JsonTcpConnect::SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name) {
  const auto user = reinterpret_cast<unsigned long>(this);
  if (_sendPipe) _sendPipe->Release(user);
  _sendPipe.reset();
  if (name.empty()) return;
  _sendPipe = pipes.GetPipe(name, user);
  _sendPipe->AddReceiver(user, this);
  _sendPipe->AddSubscriber(user, this);
}

// This pipe is only written to, by _BinaryPayload, so the object does not register as its receiver
// or subscriber.
void JsonTcpConnect::SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name) {
  const auto user = reinterpret_cast<unsigned long>(this);
  if (_recvPipe) _recvPipe->Release(user);
  _recvPipe.reset();
  if (name.empty()) return;
  _recvPipe = pipes.GetPipe(name, user);
}

void JsonTcpConnect::ClearBinPipes() {
  const auto user = reinterpret_cast<unsigned long>(this);
  if (_sendPipe) _sendPipe->Release(user);
  if (_recvPipe) _recvPipe->Release(user);
  _sendPipe.reset();
  _recvPipe.reset();
}

}  // namespace Network
