// pattern_match.h
//
// Regular-expression checks for the log tests, built in one file: <regex> is slow to compile,
// and every test file that included it paid for it again.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace diag_testing {

bool FullMatch(const std::string& text, const std::string& pattern);
bool Search(const std::wstring& text, const std::wstring& pattern);

// A pattern compiled once, for checking many lines: compiling one costs far more than a match.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern);
  ~Pattern();
  // The whole match and its groups; empty when the text does not match as a whole.
  std::vector<std::string> FullMatchGroups(const std::string& text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> _compiled;
};

}  // namespace diag_testing
