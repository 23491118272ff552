#include "base/float_text.h"
#include "base/intconvs.h"
#include "base/json_value.h"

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

void PutEscaped(std::wstring& out, uint32_t ch) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  switch (ch) {
    case '"': out.append(L"\\\"", 2); return;
    case '\\': out.append(L"\\\\", 2); return;
    case '/': out.append(L"\\/", 2); return;
    case 0x08: out.append(L"\\b", 2); return;
    case 0x09: out.append(L"\\t", 2); return;
    case 0x0A: out.append(L"\\n", 2); return;
    case 0x0C: out.append(L"\\f", 2); return;
    case 0x0D: out.append(L"\\r", 2); return;
    default: {
      const wchar_t text[6] = {L'\\', L'u', L'0', L'0', kHex[ch >> 4], kHex[ch & 0xF]};
      out.append(text, 6);
    }
  }
}

void PutString(std::wstring& out, std::wstring_view text) {
  out.push_back(L'"');
  const wchar_t* run = text.data();
  const wchar_t* end = run + text.size();
  for (const wchar_t* p = run; p != end; ++p) {
    if (NeedsEscape(static_cast<uint32_t>(*p))) {
      out.append(run, p);
      PutEscaped(out, static_cast<uint32_t>(*p));
      run = p + 1;
    }
  }
  out.append(run, end);
  out.push_back(L'"');
}

}  // namespace

// Recursion is bounded for parsed values: the parser refuses nesting past 512 levels.
void Value::_Write(std::wstring& out) const {
  switch (_type) {
    case Literal:
      switch (_literal) {
        case Null: out.append(L"null", 4); return;
        case False: out.append(L"false", 5); return;
        case True: out.append(L"true", 4); return;
        default: throw Exception(kUndefined);
      }
    case Object: {
      out.push_back(L'{');
      bool first = true;
      for (const auto& [key, value] : _members) {
        if (!first) out.push_back(L',');
        first = false;
        PutString(out, key);
        out.push_back(L':');
        value._Write(out);
      }
      out.push_back(L'}');
      return;
    }
    case Array: {
      out.push_back(L'[');
      bool first = true;
      for (const Value& element : _elements) {
        if (!first) out.push_back(L',');
        first = false;
        element._Write(out);
      }
      out.push_back(L']');
      return;
    }
    case Integer: {
      wchar_t buffer[32];
      wchar_t* end = cmn::int2ch(static_cast<long>(_int), buffer);
      out.append(buffer, end);
      return;
    }
    case Double: {
      wchar_t buffer[128];
      out.append(cmn::float2ch(_dbl, buffer));
      return;
    }
    case String:
      PutString(out, _str);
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
