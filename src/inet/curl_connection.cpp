// curl_connection.cpp
#include "inet/curl_connection.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/debug_log.h"

namespace Curl {
namespace {

constexpr size_t kMaxHeaderBlock = 64 * 1024;

// Fills an easy-handle option and keeps the first failure.
struct OptionSetter {
  CURL* curl;
  CURLcode result = CURLE_OK;
  template <class T>
  void operator()(CURLoption option, T value) {
    const CURLcode r = curl_easy_setopt(curl, option, value);
    if (result == CURLE_OK) result = r;
  }
};

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Replaces "user:password@" after every "://" so that no credential reaches the log.
std::string MaskUserInfo(std::string text) {
  for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos)) {
    pos += 3;
    const size_t end = text.find_first_of("/ \r\n?#", pos);
    const size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (at != std::string::npos && at >= pos) text.replace(pos, at - pos, "***");
  }
  return text;
}

// Verbose header lines with credentials keep only their name.
std::string MaskHeaderLines(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    eol = eol == std::string::npos ? text.size() : eol + 1;
    std::string line = text.substr(pos, eol - pos);
    const std::string lower = ToLower(line);
    if (lower.starts_with("authorization:") || lower.starts_with("proxy-authorization:")) {
      line = line.substr(0, line.find(':') + 1) + " ***\r\n";
    }
    out += line;
    pos = eol;
  }
  return MaskUserInfo(out);
}

ErrInfo TextError(const char* method, const char* text) {
  ErrInfo err(method, __FILE__, __LINE__);
  err.StrError(text);
  return err;
}

void LogText(int level, const std::string& text) {
  DbgLogRecord(cmn::ProcessDebugLog(), level, text);
}

}  // namespace

int32_t GlobalSession::Counter = 0;
std::mutex GlobalSession::GSMutex;

GlobalSession::GlobalSession() {
  std::lock_guard lock(GSMutex);
  if (Counter == 0) {
    curl_global_init(CURL_GLOBAL_ALL);
    Counter = 1;
  } else {
    ++Counter;
  }
}

GlobalSession::~GlobalSession() {
  std::lock_guard lock(GSMutex);
  if (--Counter == 0) curl_global_cleanup();
}

static GlobalSession _global_curl_session_;

std::string DefaultUserAgent() { return curl_version(); }

ErrInfo CURLcode2ErrInfo(CURLcode code) {
  ErrInfo err("CURLcode2ErrInfo", __FILE__, __LINE__);
  if (code != CURLE_OK) err.ApiError(static_cast<unsigned>(code), curl_easy_strerror(code));
  return err;
}

bool str_compare_nocase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

std::string Response::GetHeader(const char* name) const {
  if (name == nullptr || *name == 0) return {};
  for (const std::string& line : lines) {
    const size_t sep = line.find(": ");
    const std::string key = sep == std::string::npos ? line : line.substr(0, sep);
    if (str_compare_nocase(key, name)) return sep == std::string::npos ? "" : line.substr(sep + 2);
  }
  return {};
}

std::string Connection::BuildUrl(const URL& parts) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  curl_url_set(u, CURLUPART_SCHEME, parts.scheme.c_str(), 0);
  curl_url_set(u, CURLUPART_HOST, parts.host.c_str(), 0);
  if (!parts.port.empty()) curl_url_set(u, CURLUPART_PORT, parts.port.c_str(), 0);
  if (!parts.path.empty()) curl_url_set(u, CURLUPART_PATH, parts.path.c_str(), CURLU_URLENCODE);
  if (!parts.query.empty()) curl_url_set(u, CURLUPART_QUERY, parts.query.c_str(), CURLU_URLENCODE);
  if (!parts.user.empty()) curl_url_set(u, CURLUPART_USER, parts.user.c_str(), 0);
  if (!parts.password.empty()) curl_url_set(u, CURLUPART_PASSWORD, parts.password.c_str(), 0);
  char* text = nullptr;
  std::string url;
  if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) url = text;
  curl_free(text);
  curl_url_cleanup(u);
  return url;
}

URL Connection::SplitUrl(const std::string& url) {
  URL parts;
  CURLU* u = curl_url();
  if (u == nullptr) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto get = [u](CURLUPart part, std::string& out, unsigned flags) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text != nullptr) out = text;
      curl_free(text);
    };
    get(CURLUPART_SCHEME, parts.scheme, 0);
    get(CURLUPART_HOST, parts.host, 0);
    get(CURLUPART_PORT, parts.port, 0);
    get(CURLUPART_PATH, parts.path, CURLU_URLDECODE);
    get(CURLUPART_QUERY, parts.query, CURLU_URLDECODE);
    get(CURLUPART_USER, parts.user, 0);
    get(CURLUPART_PASSWORD, parts.password, 0);
  }
  curl_url_cleanup(u);
  return parts;
}

std::string Connection::MaskUrl(const std::string& url) { return MaskUserInfo(url); }

Connection::Connection(ICurlCallback* callback, ConnectionSettings settings)
    : _userAgent(DefaultUserAgent()),
      _callback(callback),
      _settings(std::move(settings)),
      _lastError(__func__, __FILE__, __LINE__) {}

Connection::~Connection() {
  // A connection left running by its owner still stops before its members go.
  if (_thread.joinable() || _curl != nullptr) Close();
}

void Connection::_SetLastErrorLocked(const ErrInfo& err) {
  _lastError = err;
  _lastError.Silent();  // each user decides where an error is logged
}

ErrInfo Connection::GetLastError() const {
  std::lock_guard lock(_mutex);
  return _lastError;
}

std::vector<std::shared_ptr<Response>> Connection::GetResponses() const {
  std::lock_guard lock(_mutex);
  return _responses;
}

void Connection::_Fire(ICurlCallback::Events event, long value) {
  if (_callback) _callback->CurlEvent(event, value);
}

void Connection::_ReleaseHandleLocked() {
  if (_curl) curl_easy_cleanup(_curl);
  _curl = nullptr;
  if (_headerList) curl_slist_free_all(_headerList);
  _headerList = nullptr;
}

void Connection::ClearResponse() {
  std::lock_guard lock(_mutex);
  _response.reset();
  _responses.clear();
  _headerText.clear();
}

ErrInfo Connection::Open(const char* url, unsigned int options,
                         const std::map<std::string, std::string>& headers) {
  {
    std::lock_guard lock(_mutex);
    if (_curl != nullptr || url == nullptr || *url == 0) return CURLcode2ErrInfo(CURLE_FAILED_INIT);
    _url = SplitUrl(url);
    _options = options;
    _headerLines.clear();
    for (const auto& [name, value] : headers) _headerLines.push_back(name + ": " + value);
  }
  return InitExecute();
}

ErrInfo Connection::InitExecute() {
  ErrInfo err = _InitExecuteInner();
  if (!err.IsOk()) {
    _Fire(ICurlCallback::Error, 0);
    std::lock_guard lock(_mutex);
    _ReleaseHandleLocked();
  }
  return err;
}

ErrInfo Connection::_InitExecuteInner() {
  std::lock_guard lock(_mutex);
  CURLcode result = CURLE_FAILED_INIT;
  if (_curl == nullptr && (_curl = curl_easy_init()) != nullptr) {
    _response.reset();
    _responses.clear();
    _headerText.clear();
    OptionSetter set{_curl};
    set(CURLOPT_WRITEFUNCTION, &Connection::callbackWrite);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Connection::callbackHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_READFUNCTION, &Connection::callbackRead);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_XFERINFOFUNCTION, &Connection::callbackProgress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_HEADER, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, _userAgent.c_str());
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!_settings.caFile.empty()) set(CURLOPT_CAINFO, _settings.caFile.c_str());
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    const bool keepAlive = (_options & 1) != 0;
    set(CURLOPT_TCP_KEEPALIVE, keepAlive ? 1L : 0L);
    if (keepAlive) {
      set(CURLOPT_TCP_KEEPIDLE, 120L);
      set(CURLOPT_TCP_KEEPINTVL, 60L);
    }
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    // Neither the URL nor a redirect may lead to files or other schemes.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_AUTOREFERER, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_settings.connectTimeout.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, _settings.lowSpeedBytesPerSecond);
    set(CURLOPT_LOW_SPEED_TIME, _settings.lowSpeedSeconds);
    const bool verbose = (_options & 2) != 0;
    set(CURLOPT_VERBOSE, verbose ? 1L : 0L);
    if (verbose) {
      // Verbose text goes through OnDebug, which masks credentials, never to stderr.
      set(CURLOPT_DEBUGFUNCTION, &Connection::callbackDebug);
      set(CURLOPT_DEBUGDATA, this);
    }
    for (const std::string& line : _headerLines) {
      _headerList = curl_slist_append(_headerList, line.c_str());
    }
    if (_headerList) set(CURLOPT_HTTPHEADER, _headerList);
    // Shoutcast answers "ICY 200 OK" in place of an HTTP status line.
    static curl_slist* const aliases = curl_slist_append(nullptr, "ICY");
    set(CURLOPT_HTTP200ALIASES, aliases);
    set(CURLOPT_HTTP09_ALLOWED, 1L);
    result = set.result;
    const CURLcode urlResult = curl_easy_setopt(_curl, CURLOPT_URL, BuildUrl(_url).c_str());
    if (result == CURLE_OK) result = urlResult;
  }
  _SetLastErrorLocked(CURLcode2ErrInfo(result));
  return _lastError;
}

ErrInfo Connection::Start() {
  std::lock_guard lock(_mutex);
  // A thread still attached (stopped but not closed) must be joined by Close first.
  if (_loop || _running || _downloadStarted || _uploadStarted || _thread.joinable()) {
    return TextError("Start", "Connection::ExecuteAsync or Start already running");
  }
  _stopRequested = false;
  _loop = true;
  _thread = std::thread(&Connection::ThreadFunc, this, false);
  return _lastError;
}

ErrInfo Connection::Execute() {
  _stopRequested = false;
  return _Execute();
}

ErrInfo Connection::_Execute() {
  if (_running || _downloadStarted || _uploadStarted) {
    return TextError("Execute", "Connection::Execute already running");
  }
  CURL* curl;
  {
    std::lock_guard lock(_mutex);
    curl = _curl;
  }
  if (curl == nullptr) return CURLcode2ErrInfo(CURLE_FAILED_INIT);
  _running = true;
  CURLcode result = curl_easy_perform(curl);
  _running = false;
  {
    std::lock_guard lock(_mutex);
    _ReleaseHandleLocked();
    if (result == CURLE_ABORTED_BY_CALLBACK) result = CURLE_OK;  // a requested stop
    _SetLastErrorLocked(CURLcode2ErrInfo(result));
  }
  _FireEndEvents();
  return GetLastError();
}

void Connection::_FireEndEvents() {
  if (_downloadStarted.exchange(false)) _Fire(ICurlCallback::DownloadStop, 0);
  if (_uploadStarted.exchange(false)) _Fire(ICurlCallback::UploadStop, 0);
  bool failed;
  {
    std::lock_guard lock(_mutex);
    failed = !_lastError.IsOk();
  }
  if (failed) _Fire(ICurlCallback::Error, 0);
}

ErrInfo Connection::RequestToStop() {
  {
    std::lock_guard lock(_mutex);
    _stopRequested = true;
    _loop = false;
    _running = false;
  }
  _stopWake.notify_all();
  return ErrInfo("RequestToStop", __FILE__, __LINE__);
}

ErrInfo Connection::Close() {
  if (_loop || _running || _downloadStarted || _uploadStarted) RequestToStop();
  // The transfer ends at libcurl's next progress call, at most about a second away.
  if (_thread.joinable()) _thread.join();
  std::lock_guard lock(_mutex);
  _ReleaseHandleLocked();
  _response.reset();
  _responses.clear();
  _headerText.clear();
  return ErrInfo("Close", __FILE__, __LINE__);
}

bool Connection::_Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(_mutex);
  _stopWake.wait_for(lock, pause, [this] { return !_loop; });
  return _loop;
}

void Connection::ThreadFunc(bool once) {
  auto pause = _settings.backoffFirst;
  std::wstring lastLogged;
  while (_loop) {
    _passHadData = false;
    _answerAccepted = false;
    bool needSetup;
    {
      std::lock_guard lock(_mutex);
      needSetup = _curl == nullptr;
    }
    ErrInfo err = needSetup ? InitExecute() : ErrInfo(__func__, __FILE__, __LINE__);
    if (err.IsOk()) err = _Execute();
    // A server that keeps refusing is logged once, not on every pass.
    if (!err.IsOk() && err.GetErrorStr() != lastLogged) {
      lastLogged = err.GetErrorStr();
      DbgLogRecord(cmn::ProcessDebugLog(), 0, L"stream transfer: " + lastLogged);
    }
    if (err.IsOk()) lastLogged.clear();
    if (once || !_loop) break;
    if (_passHadData) pause = _settings.backoffFirst;
    if (!_Pause(pause)) break;
    if (!_passHadData) pause = std::min(pause * 2, _settings.backoffMax);
  }
}

ErrInfo Connection::SendRequest(const char* path, const std::map<std::string, std::string>& headers,
                                const char*, unsigned long) {
  CURL* curl;
  {
    std::lock_guard lock(_mutex);
    curl = _curl;
    if (curl == nullptr) return CURLcode2ErrInfo(CURLE_BAD_FUNCTION_ARGUMENT);
    URL target = _url;
    if (path != nullptr && *path != 0) {
      target.path = path;
      target.query.clear();
      target = SplitUrl(BuildUrl(target));
    }
    _response.reset();
    _responses.clear();
    _headerText.clear();
    if (_headerList) curl_slist_free_all(_headerList);
    _headerList = nullptr;
    for (const auto& [name, value] : headers) {
      _headerList = curl_slist_append(_headerList, (name + ": " + value).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, _headerList);
    curl_easy_setopt(curl, CURLOPT_URL, BuildUrl(target).c_str());
  }
  _stopRequested = false;
  _running = true;
  const CURLcode result = curl_easy_perform(curl);
  _running = false;
  {
    std::lock_guard lock(_mutex);
    _SetLastErrorLocked(CURLcode2ErrInfo(result));
  }
  _FireEndEvents();
  return GetLastError();
}

int Connection::OnProgress(long, long, long, long) {
  return (!_running || _stopRequested) ? 1 : 0;
}

unsigned long Connection::OnWrite(char* data, unsigned long size, unsigned long count) {
  const unsigned long bytes = size * count;
  if (_answerAccepted) _passHadData = true;
  if (_running && !_downloadStarted) {
    _downloadStarted = true;
    _Fire(ICurlCallback::DownloadStart, 0);
  }
  if (_callback == nullptr) return bytes;
  return _callback->CurlDownload(reinterpret_cast<unsigned char const*>(data), bytes);
}

unsigned long Connection::OnRead(char* buffer, unsigned long size, unsigned long count) {
  if (_running && !_uploadStarted) {
    _uploadStarted = true;
    _Fire(ICurlCallback::UploadStart, 0);
  }
  if (_callback == nullptr) return 0;
  return _callback->CurlUpload(reinterpret_cast<unsigned char*>(buffer), size * count);
}

unsigned long Connection::OnHeader(char* data, unsigned long size, unsigned long count) {
  const unsigned long bytes = size * count;
  long code = 0;
  if (_curl) curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &code);
  std::string line(data, bytes);
  // Header lines end in CR LF, or a bare LF from lax servers; the text handed on uses CR LF.
  if (line.empty() || line.back() != '\n' || _headerText.size() + bytes > kMaxHeaderBlock) {
    _Fire(ICurlCallback::HeaderStop, code);
    return 0;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  _headerText += line + "\r\n";
  if (line.empty()) {
    {
      std::lock_guard lock(_mutex);
      if (_response) {
        code = _response->status;
        _responses.push_back(std::move(_response));
        _response.reset();
      }
    }
    _answerAccepted = code >= 200 && code <= 299;
    const std::string text = std::move(_headerText);
    _headerText.clear();
    if (_callback) _callback->CurlHeader(text.data(), text.size());
    _Fire(ICurlCallback::HeaderStop, code);
    return bytes;
  }
  std::unique_lock lock(_mutex);
  if (_response) {
    _response->lines.push_back(line);
    return bytes;
  }
  auto response = std::make_shared<Response>();
  response->statusLine = line;
  response->status = static_cast<int32_t>(code);
  if (code == 0) {
    std::vector<std::string> fields;
    for (size_t pos = 0;;) {
      const size_t blank = line.find(' ', pos);
      fields.push_back(line.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
      if (blank == std::string::npos) break;
      pos = blank + 1;
    }
    if (fields.size() >= 3) response->status = static_cast<int32_t>(std::strtol(fields[1].c_str(), nullptr, 10));
  }
  _response = response;
  lock.unlock();
  _answerAccepted = false;  // a new answer: nothing is accepted until its header has ended
  _Fire(ICurlCallback::HeaderStart, response->status);
  return bytes;
}

int Connection::OnDebug(void*, curl_infotype type, char* data, unsigned long size) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  LogText(3, "curl: " + MaskHeaderLines(text));
  return 0;
}

size_t Connection::callbackWrite(char* data, size_t size, size_t count, void* user) {
  if (user == nullptr) return size * count;
  return static_cast<Connection*>(user)->OnWrite(data, size, count);
}

size_t Connection::callbackRead(char* buffer, size_t size, size_t count, void* user) {
  if (user == nullptr) return 0;
  return static_cast<Connection*>(user)->OnRead(buffer, size, count);
}

size_t Connection::callbackHeader(char* data, size_t size, size_t count, void* user) {
  if (user == nullptr) return size * count;
  return static_cast<Connection*>(user)->OnHeader(data, size, count);
}

int Connection::callbackProgress(void* user, curl_off_t dltotal, curl_off_t dlnow,
                                 curl_off_t ultotal, curl_off_t ulnow) {
  if (user == nullptr) return CURL_PROGRESSFUNC_CONTINUE;
  return static_cast<Connection*>(user)->OnProgress(static_cast<long>(dltotal), static_cast<long>(dlnow),
                                                    static_cast<long>(ultotal), static_cast<long>(ulnow));
}

int Connection::callbackDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* user) {
  if (user == nullptr) return 0;
  return static_cast<Connection*>(user)->OnDebug(handle, type, data, size);
}

}  // namespace Curl
