#include "base/float_text.h"
#include "base/intconvs.h"
#include "base/json_value.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// 1 for the ASCII characters written as they are; index 128 stands for every wider one.
struct PlainTable {
  uint8_t plain[129];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = !kEscapeTable.escape[c];
  }
};

constexpr PlainTable kPlainTable;

inline bool NeedsEscape(uint32_t ch) { return ch < 128 && kEscapeTable.escape[ch]; }

// Collects the text in pieces and appends it to the string once, at its full size: a string
// grown as the text comes copies it again at every doubling and, past a few megabytes, faults a
// fresh block of pages in each time. The first piece is on the stack, so a short text costs
// nothing beyond the string itself. What was collected reaches the string also when writing
// throws. Ch is wchar_t for wide text, char for UTF-8.
template <class Ch>
class Sink {
 public:
  static constexpr size_t kRoom = 2048;         // the most one Room call may ask for
  static constexpr size_t kPiece = 16 * kRoom;  // characters in each piece on the heap

  explicit Sink(std::basic_string<Ch>& out) : _out(out) {}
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
  Ch* Room(size_t n) {
    if (static_cast<size_t>(_end - _cursor) < n) NextPiece();
    return _cursor;
  }
  void Commit(Ch* end) { _cursor = end; }
  void Put(char ch) { *Room(1) = static_cast<Ch>(ch), ++_cursor; }
  void Put(const char* ascii, size_t n) { _cursor = std::copy(ascii, ascii + n, Room(n)); }

  // Appends what was collected to the string and starts again on the stack.
  void Flush() {
    Seal();
    size_t total = _stackSize;
    for (const Piece& piece : _pieces) total += piece.size;
    _out.reserve(_out.size() + total);
    _out.append(_stack, _stackSize);
    for (const Piece& piece : _pieces) _out.append(piece.text.get(), piece.size);
    _pieces.clear();
    _stackSize = 0;
    _cursor = _stack;
    _end = std::end(_stack);
  }

 private:
  struct Piece {
    std::unique_ptr<Ch[]> text;
    size_t size;
  };

  void Seal() {
    if (_pieces.empty()) {
      _stackSize = static_cast<size_t>(_cursor - _stack);
    } else {
      _pieces.back().size = static_cast<size_t>(_cursor - _pieces.back().text.get());
    }
  }
  void NextPiece() {
    Seal();
    _pieces.push_back({std::make_unique_for_overwrite<Ch[]>(kPiece), 0});
    _cursor = _pieces.back().text.get();
    _end = _cursor + kPiece;
  }

  std::basic_string<Ch>& _out;
  Ch _stack[2 * kRoom];
  size_t _stackSize = 0;       // once the heap pieces have begun
  std::vector<Piece> _pieces;  // the last one is being written
  Ch* _cursor = _stack;
  Ch* _end = std::end(_stack);
};

// Writes the escape of ch at p (room for 6) and returns its end.
template <class Ch>
Ch* PutEscaped(Ch* p, uint32_t ch) {
  static const char kHex[] = "0123456789ABCDEF";
  *p++ = '\\';
  switch (ch) {
    case '"': *p++ = '"'; return p;
    case '\\': *p++ = '\\'; return p;
    case '/': *p++ = '/'; return p;
    case 0x08: *p++ = 'b'; return p;
    case 0x09: *p++ = 't'; return p;
    case 0x0A: *p++ = 'n'; return p;
    case 0x0C: *p++ = 'f'; return p;
    case 0x0D: *p++ = 'r'; return p;
    default:
      *p++ = 'u';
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

// Writes the character at s as wide text and returns the position after it.
inline const wchar_t* PutChar(wchar_t*& p, const wchar_t* begin, const wchar_t* s,
                              const wchar_t* end) {
  const uint32_t ch = static_cast<uint32_t>(*s);
  if (NeedsEscape(ch) || (IsSurrogate(ch) && IsLoneSurrogate(begin, s, end))) {
    p = PutEscaped(p, ch);
  } else {
    *p++ = *s;
  }
  return s + 1;
}

// Writes the character at s as UTF-8, as text::UTF16_UTF8 would of its wide text, and returns
// the position after it: a high+low pair is one four-byte character.
inline const wchar_t* PutChar(char*& p, const wchar_t*, const wchar_t* s, const wchar_t* end) {
  uint32_t ch = static_cast<uint32_t>(*s);
  if (ch < 0x80) {
    if (NeedsEscape(ch)) {
      p = PutEscaped(p, ch);
    } else {
      *p++ = static_cast<char>(ch);
    }
    return s + 1;
  }
  if (ch < 0x800) {
    p[0] = static_cast<char>(0xC0 | (ch >> 6));
    p[1] = static_cast<char>(0x80 | (ch & 0x3F));
    p += 2;
    return s + 1;
  }
  if (IsSurrogate(ch)) {
    // A low half reached here is lone: a pair is taken whole at its high half.
    if (!IsHigh(*s) || s + 1 == end || !IsLow(s[1])) {
      p = PutEscaped(p, ch);
      return s + 1;
    }
    ch = 0x10000 + ((ch - 0xD800) << 10) + (static_cast<uint32_t>(s[1]) - 0xDC00);
    ++s;
  }
  if (ch < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (ch >> 12));
    p[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (ch & 0x3F));
    p += 3;
  } else if (ch <= 0x10FFFF) {
    p[0] = static_cast<char>(0xF0 | (ch >> 18));
    p[1] = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    p[2] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    p[3] = static_cast<char>(0x80 | (ch & 0x3F));
    p += 4;
  } else {
    throw std::range_error("wstring_convert::to_bytes");  // what the conversion raises
  }
  return s + 1;
}

template <class Ch>
void PutString(Sink<Ch>& sink, std::wstring_view text) {
  // Slices short enough that every character may become a six-character escape; a pair that
  // starts at a slice's last character takes four of the six.
  constexpr size_t kSlice = (Sink<Ch>::kRoom - 2) / 6;
  const wchar_t* const begin = text.data();
  const wchar_t* const end = begin + text.size();
  const wchar_t* s = begin;
  sink.Put('"');
  while (s < end) {
    const wchar_t* const sliceEnd = s + std::min<size_t>(kSlice, static_cast<size_t>(end - s));
    Ch* p = sink.Room(6 * static_cast<size_t>(sliceEnd - s));
    while (s < sliceEnd) s = PutChar(p, begin, s, end);
    sink.Commit(p);
  }
  sink.Put('"');
}

template <class Ch>
void PutString(std::basic_string<Ch>& out, std::wstring_view text) {
  Sink<Ch> sink(out);
  PutString(sink, text);
  sink.Flush();
}

// Writes a member's key and its colon. Most keys are a few plain ASCII characters: those are
// copied whole, with one test for the lot instead of the escaping path per character.
template <class Ch>
void PutKey(Sink<Ch>& sink, std::wstring_view key) {
  constexpr size_t kShort = 8;
  if (key.size() <= kShort) {
    Ch* p = sink.Room(kShort + 3);
    uint32_t plain = 1;
    for (size_t i = 0; i < key.size(); ++i) {
      const uint32_t ch = static_cast<uint32_t>(key[i]);
      plain &= kPlainTable.plain[std::min<uint32_t>(ch, 128)];
      p[i + 1] = static_cast<Ch>(ch);
    }
    if (plain) {
      p[0] = '"';
      p[key.size() + 1] = '"';
      p[key.size() + 2] = ':';
      sink.Commit(p + key.size() + 3);
      return;
    }
  }
  PutString(sink, key);
  sink.Put(':');
}

}  // namespace

// A document larger than the cache is written at the pace its tree nodes arrive from memory:
// the walk asks for the next ones before it needs them.
struct ValueWriter {
  template <class Ch>
  static void Write(Sink<Ch>& sink, const Value& value);
  // An array's objects are fetched a step ahead: the member map, then its first node.
  static void PrefetchMembers(const Value& value) {
    if (value._type == Object) __builtin_prefetch(value._members);
  }
  static void PrefetchFirstMember(const Value& value) {
    if (value._type == Object && !value._members->empty())
      __builtin_prefetch(&*value._members->begin());
  }
  template <class Ch>
  static void WriteAll(std::basic_string<Ch>& out, const Value& value) {
    Sink<Ch> sink(out);
    Write(sink, value);
    sink.Flush();
  }
};

// Recursion is bounded for parsed values: the parser refuses nesting past 512 levels.
template <class Ch>
void ValueWriter::Write(Sink<Ch>& sink, const Value& value) {
  switch (value.Type()) {
    case Literal:
      switch (value._literal) {
        case Null: sink.Put("null", 4); return;
        case False: sink.Put("false", 5); return;
        case True: sink.Put("true", 4); return;
        default: throw Exception(kUndefined);
      }
    case Object: {
      sink.Put('{');
      const Value::Members& members = *value._members;
      const auto end = members.end();
      for (auto it = members.begin(); it != end;) {
        const auto& [key, member] = *it;
        ++it;  // finding the next node now lets its load overlap writing this member
        PutKey(sink, key);
        Write(sink, member);
        if (it != end) sink.Put(',');
      }
      sink.Put('}');
      return;
    }
    case Array: {
      sink.Put('[');
      const Value* elements = value._elements.data();
      const size_t count = value._elements.size();
      for (size_t i = 0; i < count; ++i) {
        if (i) sink.Put(',');
        if (i + 2 < count) PrefetchMembers(elements[i + 2]);
        if (i + 1 < count) PrefetchFirstMember(elements[i + 1]);
        Write(sink, elements[i]);
      }
      sink.Put(']');
      return;
    }
    case Integer: {
      Ch* p = sink.Room(32);
      if constexpr (std::is_same_v<Ch, char>) {
        sink.Commit(std::to_chars(p, p + 32, value._int).ptr);  // two digits a step
      } else {
        sink.Commit(cmn::int2ch(static_cast<long>(value._int), p));
      }
      return;
    }
    case Double: {
      Ch* text = cmn::float2ch(value._dbl, sink.Room(32));
      sink.Commit(text + std::char_traits<Ch>::length(text));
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
  ValueWriter::WriteAll(out, *this);
  return out;
}

std::wstring Value::GetString() const {
  std::wstring out;
  ValueWriter::WriteAll(out, *this);
  return out;
}

std::string& Value::GetUtf8String(std::string& out) const {
  ValueWriter::WriteAll(out, *this);
  return out;
}

std::string Value::GetUtf8String() const {
  std::string out;
  ValueWriter::WriteAll(out, *this);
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
