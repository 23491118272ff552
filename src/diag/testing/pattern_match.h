// pattern_match.h
//
// Regular-expression checks for the log tests, built in one file: <regex> is slow to compile,
// and every test file that included it paid for it again.
#pragma once

#include <string>
#include <vector>

namespace diag_testing {

bool FullMatch(const std::string& text, const std::string& pattern);
bool Search(const std::wstring& text, const std::wstring& pattern);
// The whole match and its groups; empty when the text does not match as a whole.
std::vector<std::string> FullMatchGroups(const std::string& text, const std::string& pattern);

}  // namespace diag_testing
