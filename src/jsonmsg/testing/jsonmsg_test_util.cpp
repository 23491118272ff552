/*
 * Plain string helpers for the tests, converting UTF-16 names and appending a terminating zero
 * byte.
 */
#include "jsonmsg/testing/jsonmsg_test_util.h"

#include "base/utfconv.h"

namespace jsonmsg_testing {

std::string Narrow(const std::wstring& text) { return text::UTF16_UTF8(text); }

std::string Z(const std::string& text) { return text + std::string(1, '\0'); }

}  // namespace jsonmsg_testing
