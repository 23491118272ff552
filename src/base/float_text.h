// float_text.h
//
// Short decimal text of a double that reads back to the same double (Grisu2 digits), laid out
// with a decimal point ("0.0", "12.5", "100.0") or, for very large and very small magnitudes, in
// exponent form ("1e16", "1.5e-7"). It is the system's JSON number form.
//
//   char buffer[26];
//   cmn::float2ch(0.1, buffer);   // "0.1"
//
// No state, no allocation in float2ch, no exceptions: safe on any thread.
#pragma once

#include <string>

namespace cmn {

// Writes the text and its terminator; the buffer holds at least 26 characters. Returns buffer.
char* float2ch(double value, char* buffer);
wchar_t* float2ch(double value, wchar_t* buffer);
std::string float2str(double value);
std::wstring float2wstr(double value);

}  // namespace cmn
