#include "dbservice/blocks/block_json_reader.h"

#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <stdexcept>

#include "base/utfconv.h"

namespace VelmarDbService {
namespace {

// The wide text as a rapidjson input stream of code points. Unsigned, so that a negative
// wchar_t reads as out of range and ends the parse instead of reaching the UTF-8 encoder.
// The reader stops at the first NUL (the string's terminator at the latest), as it does on
// rapidjson's own string stream.
class WideStream {
 public:
  using Ch = unsigned;
  explicit WideStream(const std::wstring& text) : _begin(text.c_str()), _p(_begin) {}
  Ch Peek() const { return static_cast<Ch>(*_p); }
  Ch Take() { return static_cast<Ch>(*_p++); }
  size_t Tell() const { return static_cast<size_t>(_p - _begin); }
  // Output side: unused by a reader that does not parse in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  const wchar_t* _begin;
  const wchar_t* _p;
};

// Up to the first NUL, as a C string would end.
std::u32string_view UpToNul(const char32_t* str, unsigned length) {
  unsigned n = 0;
  while (n < length && str[n] != U'\0') ++n;
  return {str, n};
}

// The code points as rapidjson's reader would have handed them over in UTF-8. A high and a
// low surrogate in a row are one character: the suite's JSON builder stores characters above
// U+FFFF so in the wide text. A lone surrogate stays, for the text conversion to refuse.
void AppendUtf8(std::string& out, std::u32string_view text) {
  struct Sink {
    std::string& out;
    void Put(char c) { out.push_back(c); }
  } sink{out};
  const auto in = [](char32_t c, char32_t first) { return c - first < 0x400; };
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (in(c, 0xD800) && i + 1 < text.size() && in(text[i + 1], 0xDC00))
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    rapidjson::UTF8<char>::Encode(sink, static_cast<unsigned>(c));
  }
}

}  // namespace

void JsonStreamHandler::Register(std::string path, JsonStreamValue callback) {
  _values.insert_or_assign(std::move(path), std::move(callback));
  _PathChanged();
}

void JsonStreamHandler::Read(const std::wstring& text) {
  // Iterative: nesting depth costs heap, never the thread's stack. Texts stay code points
  // (checked as rapidjson checks them on the way to UTF-8): most are never looked at, and
  // encoding each one was most of the reading.
  rapidjson::GenericReader<rapidjson::UTF32<unsigned>, rapidjson::UTF32<char32_t>> reader;
  _stack.clear();
  _path.clear();
  _currentKey.clear();
  _PathChanged();
  WideStream stream(text);
  reader.Parse<rapidjson::kParseIterativeFlag>(stream, *this);
}

bool JsonStreamHandler::String(const char32_t* str, unsigned length, bool) {
  if (!_match.values) return true;
  std::string utf8;
  AppendUtf8(utf8, UpToNul(str, length));
  return FireValueEvent(std::string_view(utf8), false);
}

bool JsonStreamHandler::Key(const char32_t* str, unsigned length, bool) {
  // Kept even where no registered path runs: the key outlives the containers that follow it,
  // and a value in an array further out is reported under it.
  const std::u32string_view key = UpToNul(str, length);
  _currentKey.resize(key.size());  // names are short: the buffer is reused, no general replace
  std::copy(key.begin(), key.end(), _currentKey.begin());
  return true;
}

bool JsonStreamHandler::EndObject(unsigned) {
  if (!_stack.empty() && _stack.back().named) FireValueEvent(int32_t{1}, true);
  _Pop();
  return true;
}

bool JsonStreamHandler::EndArray(unsigned count) {
  FireValueEvent(static_cast<int32_t>(count), true);
  _Pop();
  return true;
}

bool JsonStreamHandler::_Push(int32_t kind) {
  const bool named = !_currentKey.empty();
  _stack.push_back({named, kind, _path.size(), _match});
  if (!named) return true;
  if (_match.prefix) {
    _path += '/';
    AppendUtf8(_path, _currentKey);
    _PathChanged();
  } else {
    _match = {};  // below a path nobody registered nothing can match: its names need not be kept
  }
  _currentKey.clear();
  return true;
}

void JsonStreamHandler::_Pop() {
  if (_stack.empty()) return;
  _path.resize(_stack.back().pathSize);
  _match = _stack.back().outer;
  _stack.pop_back();
}

// Once per named container, so that values and containers nobody registered cost no look-up.
void JsonStreamHandler::_PathChanged() {
  _match = {};
  for (auto it = _values.lower_bound(_path); it != _values.end() && it->first.starts_with(_path); ++it) {
    const std::string& key = it->first;
    if (key.size() == _path.size()) {
      _match.exact = true;
    } else if (key[_path.size()] == '/') {
      _match.prefix = true;
      if (key.find('/', _path.size() + 1) == std::string::npos) _match.values = true;
    }
  }
}

template <class T>
bool JsonStreamHandler::FireValueEvent(T value, bool atContainerEnd) {
  if (!(atContainerEnd ? _match.exact : _match.values)) return true;
  const size_t stackSize = _path.size();
  if (!atContainerEnd) {
    _path += '/';
    AppendUtf8(_path, _currentKey);
  }
  auto it = _values.find(std::string_view(_path));
  _path.resize(stackSize);
  if (it == _values.end()) return true;
  if (auto* callback = std::get_if<std::function<void(T)>>(&it->second); callback && *callback) (*callback)(value);
  return true;
}

template bool JsonStreamHandler::FireValueEvent(bool, bool);
template bool JsonStreamHandler::FireValueEvent(int32_t, bool);
template bool JsonStreamHandler::FireValueEvent(int64_t, bool);
template bool JsonStreamHandler::FireValueEvent(double, bool);
template bool JsonStreamHandler::FireValueEvent(std::string_view, bool);

void FillBlockFromJsonData(VelmarDbServiceCommon::ScheduleBlock& block) {
  JsonStreamHandler handler;
  handler.Register("/root/ELEM",
                   std::function<void(int32_t)>([&](int32_t v) { block.total_elems = static_cast<uint32_t>(v); }));
  handler.Register("/root/DDB_ID",
                   std::function<void(int32_t)>([&](int32_t v) { block.ddb_id = static_cast<uint32_t>(v); }));
  handler.Register("/root/DDB_Owner", std::function<void(std::string_view)>([&](std::string_view v) {
                     try {
                       block.ddb_owner = text::UTF8_UTF16(std::string(v));
                     } catch (const std::range_error&) {
                       // Not valid Unicode (a lone surrogate escape, say): the owner keeps what it had.
                     }
                   }));
  handler.Read(block.block_json);
}

}  // namespace VelmarDbService
