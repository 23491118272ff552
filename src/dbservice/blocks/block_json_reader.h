// block_json_reader.h
//
// Reads the three values a schedule block repeats from its own JSON text (the element count,
// the outside owner and the outside id), in one streaming pass without building a tree.
// JsonStreamHandler turns parse events into "this value stands at this path" and calls the
// callback registered for the path, only when the value has the callback's type.
//
//   VelmarDbService::FillBlockFromJsonData(block);   // before every store of the block
//
// A malformed text stops the reading; what was set before stays, nothing is thrown.
// Plain objects: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dbmodel/schedule_block.h"

namespace VelmarDbService {

// The callback of one path; a value of another type at that path is ignored. Texts are UTF-8,
// valid only during the call. Container ends arrive as 32-bit integers (array: its count).
using JsonStreamValue =
    std::variant<std::function<void(bool)>, std::function<void(int32_t)>, std::function<void(int64_t)>,
                 std::function<void(double)>, std::function<void(std::string_view)>>;

class JsonStreamHandler {
 public:
  // What the registered paths say of the stack path; worked out once per named container.
  struct PathMatch {
    bool values = false;  // some registered path is the stack path plus one name
    bool exact = false;   // the stack path itself is registered (container ends)
    bool prefix = false;  // some registered path runs deeper than the stack path
  };
  struct StackObject {
    bool named = false;   // the current key was not empty when the container opened
    int32_t kind = 0;     // 1 object, 2 array
    size_t pathSize = 0;  // length of the stack path before this container
    PathMatch outer;      // the match of that path
  };

  void Register(std::string path, JsonStreamValue callback);
  // Reads the first JSON value of the text; stops quietly at the first error.
  void Read(const std::wstring& text);

  // The stack path as far as registered paths reach: names below where none runs are not kept.
  std::string GetFullKey() const { return _path; }
  // Calls the path's callback when it takes a T: the stack path, plus "/" and the current key
  // unless the value is a container's end.
  template <class T>
  bool FireValueEvent(T value, bool atContainerEnd);

  // rapidjson's reader events.
  bool Null() { return true; }
  bool Bool(bool b) { return FireValueEvent(b, false); }
  bool Int(int i) { return FireValueEvent(int32_t{i}, false); }
  bool Uint(unsigned u) { return FireValueEvent(static_cast<int32_t>(u), false); }  // its bit pattern
  bool Int64(int64_t i) { return FireValueEvent(i, false); }
  bool Uint64(uint64_t u) { return FireValueEvent(static_cast<int64_t>(u), false); }
  bool Double(double d) { return FireValueEvent(d, false); }
  bool RawNumber(const char32_t*, unsigned, bool) { return true; }
  // Texts arrive as code points; only those a registered path takes are turned into UTF-8.
  bool String(const char32_t* str, unsigned length, bool);
  bool StartObject() { return _Push(1); }
  bool Key(const char32_t* str, unsigned length, bool);
  bool EndObject(unsigned);
  bool StartArray() { return _Push(2); }
  bool EndArray(unsigned count);

 private:
  bool _Push(int32_t kind);
  void _Pop();
  void _PathChanged();
  std::u32string _currentKey;
  std::vector<StackObject> _stack;
  std::string _path;  // "/" + name of every open container with a name, outermost first
  PathMatch _match;
  std::map<std::string, JsonStreamValue, std::less<>> _values;
};

// Sets `total_elems` ("/root/ELEM": its element count), `ddb_owner` ("/root/DDB_Owner", a text)
// and `ddb_id` ("/root/DDB_ID", a 32-bit integer) from `block_json`. A field whose path does not
// occur, holds another type or a text that is not valid Unicode keeps its value.
void FillBlockFromJsonData(VelmarDbServiceCommon::ScheduleBlock& block);

}  // namespace VelmarDbService
