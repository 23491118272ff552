// err_info.h
//
// The error record that almost every operation returns by value. An ErrInfo without data
// means success; with data it carries a kind, a code, a text, chained errors and the place
// where it was made. A record still holding an error when destroyed writes its text to the
// process debug log, unless silenced; copying hands that duty to the copy, so an error
// passed up by value is logged once, by its last holder.
//
//   ErrInfo Open(const char* path) {
//     ErrInfo err(__func__, __FILE__, __LINE__);
//     if (fd < 0) return err.ApiLastError(L"cannot open");
//     return err;
//   }
//
// A record is used by one thread at a time; records sharing data may die on any thread.
// Also here: ErrException and the os:: helpers that classify and describe errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

class ErrInfo;

struct ErrData {
  uint32_t code = 0;
  uint32_t type = 0;  // 1 errno, 2 platform result, 3 text only, 6 application code
  std::wstring text;
  std::list<ErrInfo> chained;  // oldest first

  ErrData() = default;
  ErrData(const ErrData&) = delete;
  ErrData& operator=(const ErrData&) = delete;
  ~ErrData();  // chained records go first, in list order, each logging itself
};

class ErrInfo {
 public:
  ErrInfo(const char* method, const char* file, int line);
  ErrInfo(const ErrInfo& other);
  // Takes the other's place, data and duty to log; the other becomes silent.
  ErrInfo& operator=(const ErrInfo& other);
  virtual ~ErrInfo();

  bool IsOk() const { return !_data; }
  explicit operator bool() const { return IsOk(); }  // true for success
  unsigned GetErrorCode() const { return _data ? _data->code : 0; }
  unsigned GetErrorType() const { return _data ? _data->type : 0; }
  const std::wstring& GetErrorStr() const { return _data ? _data->text : _EmptyString; }

  ErrData& Data();
  const std::shared_ptr<ErrData>& DataPtr();
  void ClearError() { _data.reset(); }

  ErrInfo& Silent();  // also silences every chained record
  bool IsSilent() const { return _silent; }
  ErrInfo& NoLogWnd() { return *this; }

  std::wstring FormatErrorText(int shortForm) const;
  std::wstring GetErrorText() const { return FormatErrorText(0); }
  std::wstring GetErrorTextShort() const { return FormatErrorText(1); }
  // The own text, then the text of each chained record; returns the count.
  size_t GetErrorsStrList(std::vector<std::wstring>& out) const;

  // Setters replace kind and text (and code where given); narrow texts are UTF-8.
  ErrInfo& ApiError(unsigned code, const wchar_t* text);
  ErrInfo& ApiError(unsigned code, const char* text);
  ErrInfo& ApiError(unsigned code, std::string&& text);
  ErrInfo& ApiError(unsigned code, std::wstring&& text);
  ErrInfo& ApiLastError(const wchar_t* text);
  ErrInfo& ApiLastError(const char* text);
  ErrInfo& ApiLastError(std::string&& text);
  ErrInfo& ApiLastError(std::wstring&& text);
  ErrInfo& HResError(unsigned code, const wchar_t* text);
  ErrInfo& HResError(unsigned code, const char* text);
  ErrInfo& HResError(unsigned code, std::string&& text);
  ErrInfo& HResError(unsigned code, std::wstring&& text);
  ErrInfo& GenericError(unsigned code, const wchar_t* text);
  ErrInfo& GenericError(unsigned code, const char* text);
  ErrInfo& GenericError(unsigned code, std::string&& text);
  ErrInfo& GenericError(unsigned code, std::wstring&& text);
  ErrInfo& StrError(const wchar_t* text);
  ErrInfo& StrError(const char* text);
  ErrInfo& StrError(std::string&& text);
  ErrInfo& StrError(std::wstring&& text);
  ErrInfo& SetErrorDirect(const wchar_t* text);
  ErrInfo& SetErrorDirect(const char* text);
  ErrInfo& SetErrorDirect(std::wstring text);
  ErrInfo& SetErrorDirect(std::string text);
  ErrInfo& SetErrorDirect() { return *this; }  // success, with this record's location
  // Appends a line, joined by the process log's NewLine; kind 3 when no kind is set yet.
  ErrInfo& AddError(std::wstring&& text);
  ErrInfo& AddError(const wchar_t* text);

  ErrInfo& operator+=(const ErrInfo& other);

  static const std::wstring _EmptyString;

 private:
  ErrInfo& _Set(uint32_t type, const uint32_t* code, std::wstring&& text);
  void _Log() const;

  std::shared_ptr<ErrData> _data;
  const char* _method;
  const char* _file;
  int _line;
  mutable bool _silent = false;
};

// Carries an error text as UTF-8.
class ErrException : public std::exception {
 public:
  explicit ErrException(const std::string& message);
  explicit ErrException(const std::wstring& message);
  explicit ErrException(const ErrInfo& error);
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::string _message;
};

namespace os {

long GetLastSysErrCode();
inline bool isSuccess(long code) { return code == 0; }
// ENOENT (a missing file) as well as ENOTDIR (a path part that is not a folder).
inline bool isPathOrFileNotFound(long code) { return code == 2 || code == 20; }
inline bool isAccessDenied(long code) { return code == 13; }
inline bool isNoMoreFiles(long code) { return code == 0; }  // a listing's end leaves errno at 0
inline bool isRecoverableScanDir(long) { return false; }
inline long getInvalidSysErrCode() { return 2147483648L; }
inline bool isInvalid(long code) { return code == getInvalidSysErrCode(); }

// "<code>: <description>"; a narrow buffer of 12 bytes or less gets the description alone.
char* SystemErrCodeText(int code, char* buffer, size_t length);
wchar_t* SystemErrCodeText(int code, wchar_t* buffer, size_t count);
void SystemErrCodeText(int code, std::wstring& out);
void SystemErrCodeText(int code, std::string& out);
std::wstring SystemErrCodeTextW(int code);
std::string SystemErrCodeText(int code);

}  // namespace os
