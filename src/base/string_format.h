// string_format.h
//
// printf-style composition of log lines and error texts into std::string / std::wstring.
// Formatting goes into a 2048-character stack buffer with a limit of 2047: a narrow result is
// cut to 2046 characters, a wide result that does not fit comes back empty (the libraries
// differ at the limit and callers rely on both). A library error gives an empty string.
//
//   std::wstring line = wstring_format(L"ID=%ls SUB_ID=%ls", id, subId);
//   std::string size = string_format("%lu bytes", n);
//
// Arguments must match the directives as printf defines them ("%ls" for wchar_t*, "%ld" for
// 64-bit). No shared state: safe on any thread.
#pragma once

#include <cstdio>
#include <cwchar>
#include <string>
#include <type_traits>

namespace format_detail {
constexpr int kBufferSize = 2048;
constexpr int kLimit = 2047;  // one less than the buffer, as the callers' texts have always been cut
}  // namespace format_detail

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

template <typename... Args>
std::string string_format(const std::string& format, Args... args) {
  // Objects such as std::string would pass through "..." as garbage.
  static_assert((std::is_scalar_v<Args> && ...), "pass c_str() and plain numbers");
  char buffer[format_detail::kBufferSize];
  const int n = std::snprintf(buffer, format_detail::kLimit, format.c_str(), args...);
  if (n <= 0) return std::string();
  return std::string(buffer);
}

// The same formatting without a length limit: the buffer grows to what the text needs.
template <typename... Args>
std::string string_format_grow(const char* format, Args... args) {
  static_assert((std::is_scalar_v<Args> && ...), "pass c_str() and plain numbers");
  std::string text(1024, '\0');
  for (;;) {
    const int n = std::snprintf(text.data(), text.size(), format, args...);
    if (n >= 0 && static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    if (n < 0 && text.size() >= (1u << 24)) return std::string();  // an encoding error, not a length
    text.resize(n < 0 ? text.size() * 2 : static_cast<size_t>(n) + 1);
  }
}

template <typename... Args>
std::wstring wstring_format(const std::wstring& format, Args... args) {
  static_assert((std::is_scalar_v<Args> && ...), "pass c_str() and plain numbers");
  wchar_t buffer[format_detail::kBufferSize];
  const int n = std::swprintf(buffer, format_detail::kLimit, format.c_str(), args...);
  if (n <= 0) return std::wstring();
  return std::wstring(buffer);
}

#pragma GCC diagnostic pop
