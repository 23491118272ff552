// log_escape.h
//
// Text that a client chose (a settings key, a client id) on its way into the debug log: control
// characters are written as escapes, so that a CR or LF cannot start a line of its own that
// looks like the service's, and a NUL cannot cut the record.
//
//   log->LogRecord(L"Can`t delete file: " + cmn::LogEscaped(key));   // "a\nb" -> "a\\nb"
//
// Pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace cmn {

// C0 and C1 controls, DEL and the Unicode line and paragraph separators become "\r", "\n",
// "\t", "\xHH" or "\uHHHH"; every other character stays as it is.
std::wstring LogEscaped(std::wstring_view text);

}  // namespace cmn
