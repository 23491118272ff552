#include "base/json_builder.h"

#include <tuple>

#include "base/utfconv.h"
#include "base/whole_file.h"

namespace JSON {

namespace {

const char kInternalError[] = "internal error";

// Appends one character; above U+FFFF as its surrogate pair.
void AppendChar(std::wstring& out, uint32_t ch) {
  if (ch <= 0xFFFF) {
    out.push_back(static_cast<wchar_t>(ch));
  } else if (ch <= 0x10FFFF) {
    ch -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (ch >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (ch & 0x3FF)));
  } else {
    throw Exception("illegal UTF-32 character");
  }
}

void AppendChars(std::wstring& out, const wchar_t* begin, const wchar_t* end) {
  const wchar_t* run = begin;
  for (const wchar_t* p = begin; p != end; ++p) {
    if (static_cast<uint32_t>(*p) > 0xFFFF) {
      out.append(run, p);
      AppendChar(out, static_cast<uint32_t>(*p));
      run = p + 1;
    }
  }
  out.append(run, end);
}

// Appends UTF-8 whose sequences are known to be complete and valid; a character above U+FFFF
// as its surrogate pair. Each byte gives at most one wide unit.
void AppendUtf8(std::wstring& out, const char* begin, const char* end) {
  const size_t old = out.size();
  out.resize(old + static_cast<size_t>(end - begin));
  wchar_t* o = out.data() + old;
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  while (p < e) {
    const uint32_t c = *p;
    if (c < 0x80) {
      *o++ = static_cast<wchar_t>(c);
      p += 1;
    } else if (c < 0xE0) {
      *o++ = static_cast<wchar_t>(((c & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
    } else if (c < 0xF0) {
      *o++ = static_cast<wchar_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
      p += 3;
    } else {
      const uint32_t v = (((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)) - 0x10000;
      *o++ = static_cast<wchar_t>(0xD800 + (v >> 10));
      *o++ = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
      p += 4;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace

ParsingBuilder::ParsingBuilder(Value* target) : _current(target) {
  if (_current) _current->Clear();
}

void ParsingBuilder::Reset() {
  _key.clear();
  if (!_stack.empty()) {
    _current = _stack.front().container;
    _stack.clear();
  }
  for (Value::Elements& elements : _elements) {
    // A reused builder keeps room for usual arrays, not for the largest it ever saw.
    if (elements.capacity() > 4096) Value::Elements().swap(elements);
    else elements.clear();
  }
  _openArrays = 0;
  if (_current) _current->Clear();
}

void ParsingBuilder::Reset(Value* target) {
  Reset();
  _current = target;
  if (_current) _current->Clear();
}

void ParsingBuilder::SyntaxError(ParseError_t code) { throw Exception(ParseErrorText(code)); }

void ParsingBuilder::AssertValueEmpty() const {
  if (!_current) throw Exception(kInternalError);  // a value event before the member's key
  if (_current->_type != Undefined) throw Exception("value already assigned");
}

ParsingBuilder::ParsingBuilderStateStruct& ParsingBuilder::_Top(const char* emptyText, ObjectType_t kind) {
  if (_stack.empty()) throw Exception(emptyText);
  ParsingBuilderStateStruct& top = _stack.back();
  if (top.container->_type != kind) throw Exception(kInternalError);
  return top;
}

// --- containers -------------------------------------------------------------------------------

void ParsingBuilder::ObjectBegin() {
  AssertValueEmpty();
  _current->_Reset(Object);
  _stack.push_back({_current, nullptr});
  _current = nullptr;  // the first member's key comes next
}

void ParsingBuilder::ObjectNext() {
  ParsingBuilderStateStruct& top = _Top("stack must not be empty within object", Object);
  if (top.discard) top.discard->Clear();
  _current = nullptr;
}

void ParsingBuilder::KeyStringChar(unsigned int ch) { AppendChar(_key, ch); }

void ParsingBuilder::KeyStringEnd() {
  ParsingBuilderStateStruct& top = _Top("stack must not be empty within object", Object);
  Value::Members& members = *top.container->_members;
  // Text written by this system has its keys in order: the end is the usual place.
  size_t before = members.size();
  auto it = members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(_key),
                                 std::forward_as_tuple());
  if (members.size() != before) {
    _current = &it->second;
    return;
  }
  // A repeated key: the first member stays, the later value is read and thrown away.
  if (top.discard) top.discard->Clear();
  else top.discard = std::make_unique<Value>();
  _current = top.discard.get();
}

void ParsingBuilder::ArrayBegin() {
  AssertValueEmpty();
  _current->_Reset(Array);
  _stack.push_back({_current, nullptr});
  if (_openArrays == _elements.size()) _elements.emplace_back();
  Value::Elements& elements = _elements[_openArrays++];
  elements.clear();
  _current = &elements.emplace_back();
}

void ParsingBuilder::ArrayNext() {
  _Top("stack must not be empty within array", Array);
  _current = &_elements[_openArrays - 1].emplace_back();
}

void ParsingBuilder::PopStack() {
  if (_stack.empty()) throw Exception("stack exhausted");
  bool lastEmpty = !_current || _current->_type == Undefined;
  Value* container = _stack.back().container;
  _stack.pop_back();
  _current = container;
  if (container->_type == Array) _CloseArray(*container, lastEmpty);
}

void ParsingBuilder::_CloseArray(Value& array, bool lastEmpty) {
  Value::Elements& elements = _elements[--_openArrays];
  // [] arrives as an array with one element that never received a value
  if (lastEmpty && elements.size() == 1) elements.clear();
  array._elements.reserve(elements.size());
  for (Value& element : elements) array._elements.push_back(std::move(element));
  elements.clear();
}

// --- scalars ----------------------------------------------------------------------------------

void ParsingBuilder::ValueStringBegin() {
  AssertValueEmpty();
  _current->_Reset(String);
}

std::wstring& ParsingBuilder::_CurrentString() {
  if (!_current || _current->_type != String) throw Exception(kInternalError);
  return _current->_str;
}

void ParsingBuilder::ValueStringChar(unsigned int ch) { AppendChar(_CurrentString(), ch); }

void ParsingBuilder::_AppendChars(bool key, const wchar_t* begin, const wchar_t* end) {
  AppendChars(key ? _key : _CurrentString(), begin, end);
}

void ParsingBuilder::_AppendUtf8(bool key, const char* begin, const char* end) {
  AppendUtf8(key ? _key : _CurrentString(), begin, end);
}

void ParsingBuilder::ValueLiteral(LiteralValue_t literal) {
  AssertValueEmpty();
  *_current = literal;
}

void ParsingBuilder::ValueNumberInt(long value) {
  AssertValueEmpty();
  *_current = value;
}

void ParsingBuilder::ValueNumberDbl(double value) {
  AssertValueEmpty();
  *_current = value;
}

// --- parse entry points -----------------------------------------------------------------------

bool Value::Parse(const std::wstring& text, Value& out) {
  out.Clear();
  ParsingBuilder builder(&out);
  Parser parser(&builder);
  return parser.Parse(text, true);
}

bool Value::Parse(const std::string& utf8, Value& out) {
  size_t size = text::CheckUTF8(utf8.data(), utf8.size());  // bad UTF-8 throws before out is touched
  out.Clear();
  ParsingBuilder builder(&out);
  Parser parser(&builder);
  return parser._ParseCheckedUtf8(utf8.data(), utf8.data() + size);
}

bool Value::ParseFile(const std::wstring& path, Value& out) {
  std::wstring text;
  ErrInfo read = fs::ReadStringFromFile(path.c_str(), text);  // bad UTF-8 throws to the caller
  if (!read.IsOk() || text.empty()) return false;  // a failed read logs itself
  if (text[0] == 0xFEFF) text.erase(0, 1);
  return Parse(text, out);
}

}  // namespace JSON
