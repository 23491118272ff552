#include "diag/testing/pattern_match.h"

#include <regex>

namespace diag_testing {

bool FullMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool Search(const std::wstring& text, const std::wstring& pattern) {
  return std::regex_search(text, std::wregex(pattern));
}

std::vector<std::string> FullMatchGroups(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) return {};
  return {m.begin(), m.end()};
}

}  // namespace diag_testing
