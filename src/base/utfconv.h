// utfconv.h
//
// Conversions between the system's wide text (one code point per 32-bit wchar_t) and UTF-8,
// the form text takes at the edges (files, OS paths, sockets, database, log files), plus one
// lossy conversion to the Cyrillic code page Windows-1251.
//
//   std::string bytes = text::UTF16_UTF8(L"Привет");   // D0 9F D1 80 ...
//   std::wstring back = text::UTF8_UTF16(bytes);
//
// Malformed UTF-8, a lone surrogate or a code point above U+10FFFF raises std::range_error:
// callers converting outside text (files, peers) catch it at their edge.
// No shared state: safe on any thread.
#pragma once

#include <cstddef>
#include <string>

namespace text {

// Wide to UTF-8. A high+low surrogate pair becomes the one 4-byte sequence of its code point.
std::string UTF16_UTF8(const std::wstring& wide);
std::string UTF16_UTF8(const wchar_t* wide);  // up to the terminator; must not be null

// UTF-8 to wide. Input that ends inside a character returns what was decoded before it.
std::wstring UTF8_UTF16(const std::string& utf8);
std::wstring UTF8_UTF16(const char* utf8);  // up to the terminator; must not be null
// The length of the part of the UTF-8 text that UTF8_UTF16 decodes (a character cut off at the
// end is left out); raises std::range_error where UTF8_UTF16 would. Nothing is allocated.
size_t CheckUTF8(const char* utf8, size_t size);

// Wide to Windows-1251, one byte per character up to the first U+0000; unmapped gives '?'.
std::string UTF16_W1251(const wchar_t* wide);  // null gives an empty string
std::string UTF16_W1251(const std::wstring& wide);

}  // namespace text
