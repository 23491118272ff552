// map_db_loader.h
//
// Test helper: a row loader over a map of column texts. A missing column, or one whose text
// is "NULL" or does not convert, gives the default; integers wrap to the asked width as a
// 32-bit column read would.
//
//   auto row =
//   std::make_shared<media_testing::MapDbLoader>(media_testing::MapDbLoader::Row{{"Freq",
//   "48000"}}); marking->SetFromDb(row);
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "media/element/db_elem_loader.h"

namespace media_testing {

class MapDbLoader : public media::IDbMediaElemLoader {
 public:
  using Row = std::map<std::string, std::string>;
  explicit MapDbLoader(Row row = {}) : row(std::move(row)) {}

  int GetIntColumn(const std::string& column, const int& dflt) override {
    return static_cast<int>(_Integer(column, dflt));
  }
  uint64_t GetUInt64Column(const std::string& column, const uint64_t& dflt) override {
    const std::string* text = _Find(column);
    if (text == nullptr) return dflt;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    return *end == '\0' && !text->empty() ? v : dflt;
  }
  double GetDoubleColumn(const std::string& column, const double& dflt) override {
    const std::string* text = _Find(column);
    if (text == nullptr) return dflt;
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    return *end == '\0' && !text->empty() ? v : dflt;
  }
  int64_t GetInt64Column(const std::string& column, const int64_t& dflt) override {
    return _Integer(column, dflt);
  }
  std::string GetTextColumn(const std::string& column, const std::string& dflt) override {
    const std::string* text = _Find(column);
    return text ? *text : dflt;
  }

  Row row;
  std::vector<std::string> asked;  // every column read, in order

 private:
  const std::string* _Find(const std::string& column) {
    asked.push_back(column);
    const auto it = row.find(column);
    return it == row.end() || it->second == "NULL" ? nullptr : &it->second;
  }
  int64_t _Integer(const std::string& column, int64_t dflt) {
    const std::string* text = _Find(column);
    if (text == nullptr) return dflt;
    char* end = nullptr;
    const long long v = std::strtoll(text->c_str(), &end, 10);
    return *end == '\0' && !text->empty() ? v : dflt;
  }
};

}  // namespace media_testing
