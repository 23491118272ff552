#include "base/float_text.h"
#include "base/intconvs.h"
#include "base/json_value.h"

#include <algorithm>
#include <cwchar>

namespace JSON {

namespace {

const char kUndefined[] = "JSON value undefined: cannot generate text representation";

struct EscapeTable {
  bool escape[128];
  constexpr EscapeTable() : escape() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[int{'"'}] = escape[int{'\\'}] = escape[int{'/'}] = true;
  }
};

constexpr EscapeTable kEscapeTable;

inline bool NeedsEscape(uint32_t ch) { return ch < 128 && kEscapeTable.escape[ch]; }

// Collects text in a buffer on the stack and appends it to the string in large pieces, so a
// character costs a store instead of a capacity check and a call. What was collected reaches
// the string also when writing throws.
class Sink {
 public:
  static constexpr size_t kRoom = 2048;  // the most one Room call may ask for

  explicit Sink(std::wstring& out) : _out(out) {}
  // The normal path flushes itself, so that a failing append reaches the caller.
  ~Sink() {
    try {
      Flush();
    } catch (...) {  // unwinding already: the first failure is the one to report
    }
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n (at most kRoom) more characters at the cursor; Commit(end) takes what was written.
  wchar_t* Room(size_t n) {
    if (static_cast<size_t>(std::end(_buffer) - _cursor) < n) Flush();
    return _cursor;
  }
  void Commit(wchar_t* end) { _cursor = end; }
  void Put(wchar_t ch) { *Room(1) = ch, ++_cursor; }
  void Put(const wchar_t* text, size_t n) { _cursor = std::copy(text, text + n, Room(n)); }
  void Flush() {
    _out.append(_buffer, _cursor);
    _cursor = _buffer;
  }

 private:
  std::wstring& _out;
  wchar_t _buffer[2 * kRoom];
  wchar_t* _cursor = _buffer;
};

// Writes the escape of ch at p (room for 6) and returns its end.
wchar_t* PutEscaped(wchar_t* p, uint32_t ch) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  *p++ = L'\\';
  switch (ch) {
    case '"': *p++ = L'"'; return p;
    case '\\': *p++ = L'\\'; return p;
    case '/': *p++ = L'/'; return p;
    case 0x08: *p++ = L'b'; return p;
    case 0x09: *p++ = L't'; return p;
    case 0x0A: *p++ = L'n'; return p;
    case 0x0C: *p++ = L'f'; return p;
    case 0x0D: *p++ = L'r'; return p;
    default:
      *p++ = L'u';
      for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(ch >> shift) & 0xF];
      return p;
  }
}

inline bool IsSurrogate(uint32_t ch) { return ch - 0xD800 < 0x800; }

// A surrogate that is not half of a high+low pair has no UTF-8 form: it is written as its escape,
// so the text always converts and reads back as the same unit.
inline bool IsHigh(wchar_t ch) { return static_cast<uint32_t>(ch) - 0xD800 < 0x400; }
inline bool IsLow(wchar_t ch) { return static_cast<uint32_t>(ch) - 0xDC00 < 0x400; }
inline bool IsLoneSurrogate(const wchar_t* begin, const wchar_t* s, const wchar_t* end) {
  if (IsHigh(*s)) return s + 1 == end || !IsLow(s[1]);
  return s == begin || !IsHigh(s[-1]);
}

void PutString(Sink& sink, std::wstring_view text) {
  // Slices short enough that every character may become a six-character escape.
  constexpr size_t kSlice = (Sink::kRoom - 2) / 6;
  const wchar_t* s = text.data();
  const wchar_t* const end = s + text.size();
  sink.Put(L'"');
  while (s != end) {
    const wchar_t* const sliceEnd = s + std::min<size_t>(kSlice, static_cast<size_t>(end - s));
    wchar_t* p = sink.Room(6 * static_cast<size_t>(sliceEnd - s));
    for (; s != sliceEnd; ++s) {
      const uint32_t ch = static_cast<uint32_t>(*s);
      if (NeedsEscape(ch)) {
        p = PutEscaped(p, ch);
      } else if (IsSurrogate(ch) && IsLoneSurrogate(text.data(), s, end)) {
        p = PutEscaped(p, ch);
      } else {
        *p++ = static_cast<wchar_t>(ch);
      }
    }
    sink.Commit(p);
  }
  sink.Put(L'"');
}

void PutString(std::wstring& out, std::wstring_view text) {
  Sink sink(out);
  PutString(sink, text);
  sink.Flush();
}

}  // namespace

struct ValueWriter {
  template <class Out>
  static void Write(Out& sink, const Value& value);
};

void Value::_Write(std::wstring& out) const {
  Sink sink(out);
  ValueWriter::Write(sink, *this);
  sink.Flush();
}

// Recursion is bounded for parsed values: the parser refuses nesting past 512 levels.
template <class Out>
void ValueWriter::Write(Out& sink, const Value& value) {
  switch (value.Type()) {
    case Literal:
      switch (value._literal) {
        case Null: sink.Put(L"null", 4); return;
        case False: sink.Put(L"false", 5); return;
        case True: sink.Put(L"true", 4); return;
        default: throw Exception(kUndefined);
      }
    case Object: {
      sink.Put(L'{');
      bool first = true;
      for (const auto& [key, member] : value._members) {
        if (!first) sink.Put(L',');
        first = false;
        PutString(sink, key);
        sink.Put(L':');
        Write(sink, member);
      }
      sink.Put(L'}');
      return;
    }
    case Array: {
      sink.Put(L'[');
      bool first = true;
      for (const Value& element : value._elements) {
        if (!first) sink.Put(L',');
        first = false;
        Write(sink, element);
      }
      sink.Put(L']');
      return;
    }
    case Integer: {
      wchar_t* p = sink.Room(32);
      sink.Commit(cmn::int2ch(static_cast<long>(value._int), p));
      return;
    }
    case Double: {
      wchar_t buffer[128];
      const wchar_t* text = cmn::float2ch(value._dbl, buffer);
      sink.Put(text, std::wcslen(text));
      return;
    }
    case String:
      PutString(sink, value._str);
      return;
    default:
      throw Exception(kUndefined);
  }
}

std::wstring& Value::GetString(std::wstring& out) const {
  _Write(out);
  return out;
}

std::wstring Value::GetString() const {
  std::wstring out;
  _Write(out);
  return out;
}

std::wstring& PutJsonString(std::wstring& out, const std::wstring& text) {
  PutString(out, text);
  return out;
}

std::wstring PutJsonString(const std::wstring& text) {
  std::wstring out;
  PutString(out, text);
  return out;
}

}  // namespace JSON
