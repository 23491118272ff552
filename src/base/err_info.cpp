/*
 * Builds, formats and logs error records, and turns errno values into text. The setters that
 * replace an error end in _Set, which creates the data on first use and so turns a success into an
 * error. Copies share that data, but each copy takes over the duty to log from its source. The
 * destructor of the record left with that duty formats the text, using the os functions at the end
 * to describe errno codes, and passes it to the process debug log.
 */
#include "base/err_info.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/debug_log.h"
#include "base/intconvs.h"
#include "base/utfconv.h"

const std::wstring ErrInfo::_EmptyString;

namespace {

template <typename Char>
const Char* _NotNull(const Char* text) {
  // Runs while the arguments for _Set are evaluated, so a null text throws before the record
  // changes.
  if (!text) throw std::logic_error("ErrInfo: null text");
  return text;
}

// Method and file names are literals: each byte becomes one wide character.
void _AppendBytes(std::wstring& out, const char* text) {
  if (!text) return;
  for (; *text; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
}

// Upper-case hex without leading zeros.
void _AppendHex(std::wstring& out, uint32_t value) {
  wchar_t digits[9];
  cmn::int2hex(value, digits);
  // Steps over zeros but stops at the last digit: 0000001F gives 1F and 00000000 gives 0.
  const wchar_t* p = digits;
  while (*p == L'0' && p[1] != L'\0') ++p;
  out += p;
}

}  // namespace

// A list does not promise the order in which it destroys its elements, so they are removed from
// the front one by one.
ErrData::~ErrData() {
  while (!chained.empty()) chained.pop_front();
}

// Keeps the two pointers without copying the text, so both strings must outlive the record and its
// copies; literals and __func__ do.
ErrInfo::ErrInfo(const char* method, const char* file, int line)
    : _method(method), _file(file), _line(line) {}

ErrInfo::ErrInfo(const ErrInfo& other) : _method(nullptr), _file(nullptr), _line(0) {
  *this = other;
}

ErrInfo& ErrInfo::operator=(const ErrInfo& other) {
  // Without this check, self-assignment would reach the end and silence the record.
  if (&other == this) return *this;
  _method = other._method;
  _file = other._file;
  _line = other._line;
  _data = other._data;
  _silent = other._silent;
  // Set only after the flag was copied above. The other still shares the data and reports the
  // error but no longer logs it; the flag is mutable because the source is const.
  other._silent = true;
  return *this;
}

// Logs the own text first; the data is released after this body, and its chained records log when
// the last holder lets go.
ErrInfo::~ErrInfo() {
  if (_silent || !_data) return;
  try {
    _Log();
  } catch (...) {
    // A destructor must not raise; the record is lost rather than the process.
  }
}

void ErrInfo::_Log() const {
  std::shared_ptr<IDebugLog> log = cmn::ProcessDebugLog();
  if (log && log->GetLogLevel() >= 0) log->LogRecord(GetErrorText());
}

ErrData& ErrInfo::Data() { return *DataPtr(); }

const std::shared_ptr<ErrData>& ErrInfo::DataPtr() {
  if (!_data) _data = std::make_shared<ErrData>();
  return _data;
}

ErrInfo& ErrInfo::Silent() {
  _silent = true;
  if (_data) {
    for (ErrInfo& chained : _data->chained) chained.Silent();
  }
  return *this;
}

// For code 20 of kind 1 the text starts with " ErrType=1 ErrCode=20/14h (20: ", followed by the
// system's description. Any shortForm other than 0 leaves out the place. A record without data
// gives an empty text.
std::wstring ErrInfo::FormatErrorText(int shortForm) const {
  std::wstring out;
  if (!_data) return out;
  wchar_t number[24];
  if (_data->type != 3) {
    out += L" ErrType=";
    cmn::uint2ch(_data->type, number);
    out += number;
    out += L" ErrCode=";
    cmn::uint2ch(_data->code, number);
    out += number;
    out += L'/';
    _AppendHex(out, _data->code);
    out += L'h';
  }
  if (_data->type == 1) {
    out += L" (";
    out += os::SystemErrCodeTextW(static_cast<int>(_data->code));
    out += L')';
  }
  if (!_data->text.empty()) {
    out += L" ErrStr=";
    out += _data->text;
  }
  if (shortForm == 0) {
    out += L" Method=";
    _AppendBytes(out, _method);
    out += L" File=";
    _AppendBytes(out, _file);
    out += L" Line=";
    cmn::int2ch(_line, number);
    out += number;
  }
  return out;
}

// Goes one level deep: records chained to a chained record are not listed. With data, the count is
// 1 plus the number of chained records, even if a text is empty.
size_t ErrInfo::GetErrorsStrList(std::vector<std::wstring>& out) const {
  out.clear();
  if (!_data) return 0;
  out.push_back(_data->text);
  for (const ErrInfo& chained : _data->chained) out.push_back(chained.GetErrorStr());
  return out.size();
}

ErrInfo& ErrInfo::_Set(uint32_t type, const uint32_t* code, std::wstring&& text) {
  ErrData& data = Data();
  data.type = type;
  // A null code keeps the old one: ApiError(5, ...) followed by StrError(...) has kind 3 but still
  // returns 5 from GetErrorCode().
  if (code) data.code = *code;
  data.text = std::move(text);
  return *this;
}

// Narrow texts are converted before anything changes, so bad UTF-8 leaves the record as it was.
ErrInfo& ErrInfo::ApiError(unsigned code, const wchar_t* text) {
  return _Set(1, &code, _NotNull(text));
}
ErrInfo& ErrInfo::ApiError(unsigned code, const char* text) {
  return _Set(1, &code, text::UTF8_UTF16(_NotNull(text)));
}
ErrInfo& ErrInfo::ApiError(unsigned code, std::string&& text) {
  return _Set(1, &code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::ApiError(unsigned code, std::wstring&& text) {
  return _Set(1, &code, std::move(text));
}

ErrInfo& ErrInfo::ApiLastError(const wchar_t* text) {
  // Reads errno before the text is converted or stored, since those steps may change it.
  auto code = static_cast<unsigned>(os::GetLastSysErrCode());
  return ApiError(code, text);
}
ErrInfo& ErrInfo::ApiLastError(const char* text) {
  auto code = static_cast<unsigned>(os::GetLastSysErrCode());
  return ApiError(code, text);
}
ErrInfo& ErrInfo::ApiLastError(std::string&& text) {
  auto code = static_cast<unsigned>(os::GetLastSysErrCode());
  return ApiError(code, std::move(text));
}
ErrInfo& ErrInfo::ApiLastError(std::wstring&& text) {
  auto code = static_cast<unsigned>(os::GetLastSysErrCode());
  return ApiError(code, std::move(text));
}

ErrInfo& ErrInfo::HResError(unsigned code, const wchar_t* text) {
  return _Set(2, &code, _NotNull(text));
}
ErrInfo& ErrInfo::HResError(unsigned code, const char* text) {
  return _Set(2, &code, text::UTF8_UTF16(_NotNull(text)));
}
ErrInfo& ErrInfo::HResError(unsigned code, std::string&& text) {
  return _Set(2, &code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::HResError(unsigned code, std::wstring&& text) {
  return _Set(2, &code, std::move(text));
}

ErrInfo& ErrInfo::GenericError(unsigned code, const wchar_t* text) {
  return _Set(6, &code, _NotNull(text));
}
ErrInfo& ErrInfo::GenericError(unsigned code, const char* text) {
  return _Set(6, &code, text::UTF8_UTF16(_NotNull(text)));
}
ErrInfo& ErrInfo::GenericError(unsigned code, std::string&& text) {
  return _Set(6, &code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::GenericError(unsigned code, std::wstring&& text) {
  return _Set(6, &code, std::move(text));
}

ErrInfo& ErrInfo::StrError(const wchar_t* text) { return _Set(3, nullptr, _NotNull(text)); }
ErrInfo& ErrInfo::StrError(const char* text) {
  return _Set(3, nullptr, text::UTF8_UTF16(_NotNull(text)));
}
ErrInfo& ErrInfo::StrError(std::string&& text) { return _Set(3, nullptr, text::UTF8_UTF16(text)); }
ErrInfo& ErrInfo::StrError(std::wstring&& text) { return _Set(3, nullptr, std::move(text)); }

ErrInfo& ErrInfo::SetErrorDirect(const wchar_t* text) { return _Set(3, nullptr, _NotNull(text)); }
ErrInfo& ErrInfo::SetErrorDirect(const char* text) {
  return _Set(3, nullptr, text::UTF8_UTF16(_NotNull(text)));
}
ErrInfo& ErrInfo::SetErrorDirect(std::wstring text) { return _Set(3, nullptr, std::move(text)); }
ErrInfo& ErrInfo::SetErrorDirect(std::string text) {
  return _Set(3, nullptr, text::UTF8_UTF16(text));
}

// Wrapping the text in a std::wstring selects the overload below; passing the pointer on would
// call this one again.
ErrInfo& ErrInfo::AddError(const wchar_t* text) { return AddError(std::wstring(_NotNull(text))); }

ErrInfo& ErrInfo::AddError(std::wstring&& text) {
  ErrData& data = Data();
  if (data.type == 0) data.type = 3;
  if (data.text.empty()) {
    data.text = std::move(text);
    return *this;
  }
  std::shared_ptr<IDebugLog> log = cmn::ProcessDebugLog();
  data.text += log ? log->NewLine : std::wstring(L"\r\n");
  data.text += text;
  return *this;
}

ErrInfo& ErrInfo::operator+=(const ErrInfo& other) {
  // Both flags are read first, because copying other below silences it.
  const bool wasSilent = _silent;
  const bool otherWasSilent = other._silent;
  if (!_data) {
    *this = other;
  } else if (other._data && other._data != _data) {
    // Appending a record to its own data would make the data own itself.
    _data->chained.push_back(other);
  }
  // If just one side was silent, the joined record and its whole chain become silent.
  if (wasSilent != otherWasSilent) Silent();
  return *this;
}

ErrException::ErrException(const std::string& message) : _message(message) {}
ErrException::ErrException(const std::wstring& message) : _message(text::UTF16_UTF8(message)) {}
ErrException::ErrException(const ErrInfo& error)
    : _message(text::UTF16_UTF8(error.GetErrorText())) {}

namespace os {

long GetLastSysErrCode() { return errno; }

char* SystemErrCodeText(int code, char* buffer, size_t length) {
  size_t used = 0;
  if (length > 12) {
    // Fits the longest int, -2147483648, with its 11 characters and the terminator.
    char number[12];
    cmn::int2ch(code, number);
    used = std::strlen(number);
    std::memcpy(buffer, number, used);
    buffer[used++] = ':';
    buffer[used++] = ' ';
  }
  char* room = buffer + used;
  const size_t roomSize = length - used;
  // GNU strerror_r fills the buffer or returns a fixed text of its own.
  const char* description = strerror_r(code, room, roomSize);
  // A different pointer means the buffer was not filled, so the fixed text is copied in and cut to
  // leave room for the terminator.
  if (description != room) {
    const size_t n = std::min(std::strlen(description), roomSize - 1);
    std::memmove(room, description, n);
    room[n] = '\0';
  }
  return buffer;
}

void SystemErrCodeText(int code, std::string& out) {
  char buffer[512];
  out = SystemErrCodeText(code, buffer, sizeof buffer);
}

std::string SystemErrCodeText(int code) {
  std::string out;
  SystemErrCodeText(code, out);
  return out;
}

void SystemErrCodeText(int code, std::wstring& out) {
  const std::string narrow = SystemErrCodeText(code);
  try {
    out = text::UTF8_UTF16(narrow);
  } catch (const std::range_error&) {
    // A description in a legacy locale: show its bytes rather than nothing.
    out.clear();
    // _AppendBytes only appends, hence the clear() above; out may still hold the caller's earlier
    // text.
    _AppendBytes(out, narrow.c_str());
  }
}

std::wstring SystemErrCodeTextW(int code) {
  std::wstring out;
  SystemErrCodeText(code, out);
  return out;
}

wchar_t* SystemErrCodeText(int code, wchar_t* buffer, size_t count) {
  const std::wstring wide = SystemErrCodeTextW(code);
  // count includes the terminator, which copy() does not write, so at most count - 1 characters
  // are taken.
  const size_t n = std::min(wide.size(), count - 1);
  wide.copy(buffer, n);
  buffer[n] = L'\0';
  return buffer;
}

}  // namespace os
