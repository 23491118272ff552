// db_elem_loader.h
//
// How the element records meet the database they never touch themselves: a caller-supplied
// loader answers column reads of one stored row, and each record hands back its columns as a
// map of texts for the caller to store (bound as parameters, never pasted into SQL).
//
//   marking->SetFromDb(loader);                      // reads "Freq", "SmplSize", ...
//   media::DbValuesMap columns = meta->GetValuesMap();   // {"Album": L"...", ...}
//
// A loader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace media {

// Each read gives the named column of the loader's row, or dflt when it has no value (NULL
// included). Texts are UTF-8.
class IDbMediaElemLoader {
 public:
  virtual ~IDbMediaElemLoader() = default;
  virtual int GetIntColumn(const std::string& column, const int& dflt) = 0;
  virtual uint64_t GetUInt64Column(const std::string& column, const uint64_t& dflt) = 0;
  virtual double GetDoubleColumn(const std::string& column, const double& dflt) = 0;
  // Not read by the library's records; there for loaders shared with other callers.
  virtual int64_t GetInt64Column(const std::string& column, const int64_t& dflt) = 0;
  virtual std::string GetTextColumn(const std::string& column, const std::string& dflt) = 0;
};

// Column name to value text; the four letters "NULL" stand for a NULL value.
using DbValuesMap = std::map<std::string, std::wstring>;

}  // namespace media
