// odbc_conn_string.h
//
// Test helper: reads an ODBC connection string back by the grammar drivers use, so tests can
// check that every value arrives as it was given (as libpq's own parser does for PostgreSQL).
//
//   auto fields = testing_dbmodel::ParseOdbc("DRIVER={x};PWD={a;b}");  // {"DRIVER":"x","PWD":"a;b"}
//
// attribute  ::= keyword "=" value, attributes separated by ";", a trailing ";" allowed
// value      ::= "{" any characters, "}" written "}}" "}" | characters up to ";" (no "{" first)
// Keywords compare without case. A refused string gives the one key "!" with the reason.
#pragma once

#include <cctype>
#include <map>
#include <string>

namespace testing_dbmodel {

inline std::map<std::string, std::string> ParseOdbc(const std::string& s) {
  std::map<std::string, std::string> fields;
  auto refuse = [&](const std::string& why, size_t at) {
    return std::map<std::string, std::string>{{"!", why + " at " + std::to_string(at)}};
  };
  size_t i = 0;
  while (i < s.size()) {
    if (s.find_first_not_of(' ', i) == std::string::npos) break;  // blanks after the last ";"
    const size_t eq = s.find('=', i);
    if (eq == std::string::npos) return refuse("no '='", i);
    std::string key = s.substr(i, eq - i);
    if (key.empty() || key.find_first_of(";{}") != std::string::npos) return refuse("bad keyword", i);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string value;
    i = eq + 1;
    if (i < s.size() && s[i] == '{') {
      for (++i;; ++i) {
        if (i >= s.size()) return refuse("unclosed '{'", eq);
        if (s[i] != '}') { value += s[i]; continue; }
        if (i + 1 < s.size() && s[i + 1] == '}') { value += '}'; ++i; continue; }
        ++i;
        break;
      }
      if (i < s.size() && s[i] != ';') return refuse("text after '}'", i);
    } else {
      const size_t end = s.find(';', i);
      value = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (value.find_first_of("{}") != std::string::npos) return refuse("brace in a plain value", i);
      i = end == std::string::npos ? s.size() : end;
    }
    if (!fields.emplace(key, value).second) return refuse("repeated " + key, eq);
    if (i < s.size()) ++i;  // the ";"
  }
  return fields;
}

}  // namespace testing_dbmodel
