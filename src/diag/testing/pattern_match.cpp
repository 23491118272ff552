/*
 * Wraps std::regex in plain string calls: the free functions compile their pattern on every call,
 * while Pattern compiles once and matches many times.
 */
#include "diag/testing/pattern_match.h"

#include <regex>

namespace diag_testing {

bool FullMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool Search(const std::wstring& text, const std::wstring& pattern) {
  return std::regex_search(text, std::wregex(pattern));
}

struct Pattern::Compiled {
  std::regex regex;
};

Pattern::Pattern(const std::string& pattern) : _compiled(std::make_unique<Compiled>(Compiled{std::regex(pattern)})) {}

// Defaulted here, where Compiled is complete, because unique_ptr cannot delete an incomplete type.
Pattern::~Pattern() = default;

std::vector<std::string> Pattern::FullMatchGroups(const std::string& text) const {
  std::smatch m;
  if (!std::regex_match(text, m, _compiled->regex)) return {};
  return {m.begin(), m.end()};
}

}  // namespace diag_testing
