// log_text.h
//
// UTF-8 for log output that never throws: a lone surrogate or a value above U+10FFFF,
// which the conversion refuses, is written as U+FFFD so that the rest of the record
// survives. Pure functions, any thread.
#pragma once

#include <string>

namespace cmn {

std::string LogTextToUtf8(const std::wstring& text);

}  // namespace cmn
