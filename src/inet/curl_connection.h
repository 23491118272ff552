// curl_connection.h
//
// A small HTTP client over libcurl's easy interface. One Curl::Connection carries one URL and
// runs its transfers on the caller's thread (Execute, SendRequest) or, started in loop mode,
// on a transfer thread of its own that repeats the transfer until told to stop: the shape of
// an endless audio stream. Everything received goes to one Curl::ICurlCallback.
//
//   Curl::Connection conn(&callback);
//   conn.Open("http://host:8000/live", 1, {{"Icy-MetaData", "1"}});
//   conn.Start();                    // transfer thread: pass after pass, with back-off
//   ...
//   conn.RequestToStop(); conn.Close();   // Close joins the thread
//
// Threads: the owner calls Open, Start, RequestToStop, Close, Execute and SendRequest; the
// transfer thread runs the transfer and every callback. RequestToStop may come from any
// thread, also from a callback; Close never from a callback. The mutex is never held while
// the callback runs. Only http and https are spoken; peers are verified; user info and the
// Authorization header never reach the log.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/err_info.h"

namespace Curl {

class ICurlCallback {
 public:
  enum Events : int32_t {
    HeaderStart = 0,
    HeaderStop = 1,
    DownloadStart = 2,
    DownloadStop = 3,
    UploadStart = 4,
    UploadStop = 5,
    Error = 6,
  };
  virtual unsigned long CurlUpload(unsigned char* buffer, unsigned long size) = 0;
  virtual unsigned long CurlDownload(unsigned char const* data, unsigned long size) = 0;
  virtual unsigned long CurlHeader(char const* text, unsigned long size) = 0;
  virtual void CurlEvent(Events event, long value) = 0;

 protected:
  ~ICurlCallback() = default;  // the connection never deletes its callback
};

struct URL {
  std::string scheme, host, port, path, query, user, password;
};

struct Response {
  virtual ~Response() = default;
  int32_t status = 0;
  std::string statusLine;
  std::vector<std::string> lines;
  // The value of the first line whose name matches without regard to case; empty when none.
  std::string GetHeader(const char* name) const;
};

// Limits that keep a silent or refusing server from holding or spinning a connection.
struct ConnectionSettings {
  std::chrono::milliseconds backoffFirst{500};   // pause after a pass, doubled while no 2xx answer brings data
  std::chrono::milliseconds backoffMax{30000};
  std::chrono::milliseconds connectTimeout{10000};
  long lowSpeedBytesPerSecond = 1;  // a transfer slower than this ...
  long lowSpeedSeconds = 15;        // ... for this long ends its pass
  std::string caFile;               // empty: libcurl's default store
};

class Connection {
 public:
  explicit Connection(ICurlCallback* callback, ConnectionSettings settings = {});
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ErrInfo Open(const char* url, unsigned int options,
               const std::map<std::string, std::string>& headers);
  ErrInfo Start();
  ErrInfo Execute();
  ErrInfo RequestToStop();
  ErrInfo Close();
  ErrInfo SendRequest(const char* path, const std::map<std::string, std::string>& headers,
                      const char* body, unsigned long size);
  ErrInfo InitExecute();
  void ClearResponse();

  ErrInfo GetLastError() const;
  std::vector<std::shared_ptr<Response>> GetResponses() const;
  bool IsLooping() const { return _loop.load(); }
  bool IsRunning() const { return _running.load(); }
  bool IsDownloadStarted() const { return _downloadStarted.load(); }
  bool IsUploadStarted() const { return _uploadStarted.load(); }
  // The connection mutex: a callback may hold it to read state consistently.
  std::mutex& Mutex() const { return _mutex; }
  const ErrInfo& LastErrorLocked() const { return _lastError; }

  static std::string BuildUrl(const URL& parts);
  static URL SplitUrl(const std::string& url);  // all parts empty when libcurl rejects it

  // Never shows user info or a password.
  static std::string MaskUrl(const std::string& url);

 protected:
  virtual int OnProgress(long dltotal, long dlnow, long ultotal, long ulnow);
  virtual unsigned long OnHeader(char* data, unsigned long size, unsigned long count);
  virtual unsigned long OnWrite(char* data, unsigned long size, unsigned long count);
  virtual unsigned long OnRead(char* buffer, unsigned long size, unsigned long count);
  virtual int OnDebug(void* handle, curl_infotype type, char* data, unsigned long size);

  void ThreadFunc(bool once);

 private:
  static size_t callbackWrite(char* data, size_t size, size_t count, void* user);
  static size_t callbackRead(char* buffer, size_t size, size_t count, void* user);
  static size_t callbackHeader(char* data, size_t size, size_t count, void* user);
  static int callbackProgress(void* user, curl_off_t dltotal, curl_off_t dlnow,
                              curl_off_t ultotal, curl_off_t ulnow);
  static int callbackDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

  ErrInfo _InitExecuteInner();
  ErrInfo _Execute();
  void _Fire(ICurlCallback::Events event, long value);
  void _FireEndEvents();
  void _ReleaseHandleLocked();
  void _SetLastErrorLocked(const ErrInfo& err);
  // Waits the back-off pause; false when a stop cut it short.
  bool _Pause(std::chrono::milliseconds pause);

  URL _url;
  std::string _userAgent;
  uint32_t _options = 1;
  std::vector<std::string> _headerLines;
  CURL* _curl = nullptr;
  curl_slist* _headerList = nullptr;
  ICurlCallback* _callback;
  ConnectionSettings _settings;
  std::atomic<bool> _running{false}, _loop{false}, _downloadStarted{false}, _uploadStarted{false};
  std::atomic<bool> _stopRequested{false};  // also ends a transfer that began after the stop
  // Body bytes under a 2xx answer: only such a pass resets the back-off; an error page does not.
  std::atomic<bool> _passHadData{false};
  std::atomic<bool> _answerAccepted{false};
  std::shared_ptr<Response> _response;
  std::vector<std::shared_ptr<Response>> _responses;
  std::string _headerText;
  ErrInfo _lastError;
  std::thread _thread;
  mutable std::mutex _mutex;
  std::condition_variable _stopWake;
};

// libcurl's text for a result; success for CURLE_OK.
ErrInfo CURLcode2ErrInfo(CURLcode code);
bool str_compare_nocase(const std::string& a, const std::string& b);

// Holds libcurl initialised; the process keeps one for its whole life.
class GlobalSession {
 public:
  GlobalSession();
  ~GlobalSession();
  GlobalSession(const GlobalSession&) = delete;
  GlobalSession& operator=(const GlobalSession&) = delete;
  static int32_t Counter;
  static std::mutex GSMutex;
};

// The user agent a connection sends unless told otherwise: libcurl's version text.
std::string DefaultUserAgent();

}  // namespace Curl
