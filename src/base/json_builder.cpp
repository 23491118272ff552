#include "base/json_builder.h"

#include <cstdio>
#include <tuple>

#include "base/utfconv.h"
#include "base/whole_file.h"

namespace JSON {

namespace {

const char kInternalError[] = "internal error";

// A member's map node: its key and value and the tree's links. A key longer than the node
// keeps (MemberKey) takes its characters besides.
constexpr uint64_t kMemberNodeBytes = sizeof(Value::Members::value_type) + 4 * sizeof(void*);
constexpr size_t kInlineKey = 7;
// The shared account is asked in steps, so that a usual tree asks once.
constexpr uint64_t kAccountStep = 64u << 10;
// Scratch room a reused builder keeps for the next text, over all array levels.
constexpr size_t kKeptElements = 4096;
constexpr size_t kKeptKey = 4096;

std::string Bytes(const char* format, uint64_t bytes) {
  char text[160];
  std::snprintf(text, sizeof(text), format, static_cast<unsigned long long>(bytes));
  return text;
}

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

bool TreeAccount::Take(uint64_t bytes) {
  uint64_t held = _held.load();
  do {
    if (_limit != 0 && (bytes > _limit || held > _limit - bytes)) return false;
  } while (!_held.compare_exchange_weak(held, held + bytes));
  return true;
}

ParsingBuilder::ParsingBuilder(Value* target) : _current(target) {
  if (_current) _current->Clear();
}

ParsingBuilder::~ParsingBuilder() { _GiveBack(); }

void ParsingBuilder::Reset() {
  // A reused builder keeps room for usual texts, not for the largest it ever saw.
  if (_key.capacity() > kKeptKey) std::wstring().swap(_key);
  else _key.clear();
  if (!_stack.empty()) {
    _current = _stack.front().container;
    _stack.clear();
  }
  // Room for a few levels of usual arrays, however deep the last text went.
  size_t kept = 0;
  for (Value::Elements& elements : _elements) {
    kept += elements.capacity();
    if (kept > kKeptElements) Value::Elements().swap(elements);
    else elements.clear();
  }
  _openArrays = 0;
  if (_current) _current->Clear();
  _GiveBack();
  _refusal.clear();
}

void ParsingBuilder::SetBounds(uint64_t maxTreeBytes, std::shared_ptr<TreeAccount> account) {
  _GiveBack();
  _maxTreeBytes = maxTreeBytes;
  _account = std::move(account);
  _SetAllowed();
}

void ParsingBuilder::_GiveBack() {
  if (_account && _taken != 0) _account->Give(_taken);
  _taken = 0;
  _treeBytes = 0;
  _SetAllowed();
}

void ParsingBuilder::_SetAllowed() {
  _allowed = _maxTreeBytes != 0 ? _maxTreeBytes : UINT64_MAX;
  if (_account) _allowed = std::min(_allowed, _taken);
}

void ParsingBuilder::_OverAllowed() {
  if (_maxTreeBytes != 0 && _treeBytes > _maxTreeBytes) {
    _refusal = Bytes("the text's tree would hold more than %llu bytes", _maxTreeBytes);
    throw Exception(_refusal.c_str());
  }
  const uint64_t need = _treeBytes - _taken;
  uint64_t took = std::max(need, kAccountStep);
  if (!_account->Take(took)) {
    took = need;  // the last bytes below the bound are taken exactly
    if (!_account->Take(took)) {
      _refusal = Bytes("the trees of the texts being read would hold more than %llu bytes", _account->Limit());
      throw Exception(_refusal.c_str());
    }
  }
  _taken += took;
  _SetAllowed();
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
  _Charge(sizeof(Value::Members));
  _current->_Reset(Object);
  _stack.push_back({_current, nullptr});
  _current = nullptr;  // the first member's key comes next
}

void ParsingBuilder::ObjectNext() {
  ParsingBuilderStateStruct& top = _Top("stack must not be empty within object", Object);
  if (top.discard) top.discard->Clear();
  _current = nullptr;
}

void ParsingBuilder::KeyStringChar(unsigned int ch) {
  _ChargeGrowth(_key.capacity(), _key.size() + (ch > 0xFFFF ? 2 : 1), sizeof(wchar_t));
  AppendChar(_key, ch);
}

void ParsingBuilder::KeyStringEnd() {
  ParsingBuilderStateStruct& top = _Top("stack must not be empty within object", Object);
  Value::Members& members = *top.container->_members;
  _Charge(kMemberNodeBytes + (_key.size() > kInlineKey ? _key.size() * sizeof(wchar_t) : 0));
  // Text written by this system has its keys in order: the end is the usual place.
  size_t before = members.size();
  auto it = members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(_key),
                                 std::forward_as_tuple());
  if (members.size() != before) {
    _current = &it->second;
    return;
  }
  // A repeated key: the first member stays, the later value is read and thrown away.
  if (top.discard) {
    top.discard->Clear();
  } else {
    _Charge(sizeof(Value));
    top.discard = std::make_unique<Value>();
  }
  _current = top.discard.get();
}

void ParsingBuilder::ArrayBegin() {
  AssertValueEmpty();
  _current->_Reset(Array);
  _stack.push_back({_current, nullptr});
  if (_openArrays == _elements.size()) _elements.emplace_back();
  Value::Elements& elements = _elements[_openArrays++];
  elements.clear();
  _ChargeGrowth(elements.capacity(), 1, sizeof(Value));
  _current = &elements.emplace_back();
}

void ParsingBuilder::ArrayNext() {
  _Top("stack must not be empty within array", Array);
  Value::Elements& elements = _elements[_openArrays - 1];
  _ChargeGrowth(elements.capacity(), elements.size() + 1, sizeof(Value));
  _current = &elements.emplace_back();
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
  _Charge(elements.size() * sizeof(Value));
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

void ParsingBuilder::ValueStringChar(unsigned int ch) {
  std::wstring& out = _CurrentString();
  _ChargeGrowth(out.capacity(), out.size() + (ch > 0xFFFF ? 2 : 1), sizeof(wchar_t));
  AppendChar(out, ch);
}

void ParsingBuilder::_AppendChars(bool key, const wchar_t* begin, const wchar_t* end) {
  std::wstring& out = key ? _key : _CurrentString();
  const auto pairs = std::count_if(begin, end, [](wchar_t ch) { return static_cast<uint32_t>(ch) > 0xFFFF; });
  _ChargeGrowth(out.capacity(), out.size() + static_cast<size_t>(end - begin) + static_cast<size_t>(pairs),
                sizeof(wchar_t));
  AppendChars(out, begin, end);
}

void ParsingBuilder::_AppendUtf8(bool key, const char* begin, const char* end) {
  std::wstring& out = key ? _key : _CurrentString();
  _ChargeGrowth(out.capacity(), out.size() + static_cast<size_t>(end - begin), sizeof(wchar_t));
  AppendUtf8(out, begin, end);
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
