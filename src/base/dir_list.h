// dir_list.h
//
// Folder listing in one step: constructing a Dir::List scans one folder into a container of
// full paths (folder + "/" + name). The filter policy picks names (all, or a case-insensitive
// ECMAScript regex that must match the whole name), the wrapper policy picks the result: a
// sorted set, a sorted map to the entry's size/times/attributes, or a vector in folder order.
//
//   Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper> list(L"storage/", L".*\\.json",
//                                                                   Dir::AddFiles);
//   if (list.lastError != 0) ...        // e.g. 2 for a missing folder
//   for (const auto& path : *list.container) ...
//
// Flags: 1 files (and links to folders), 2 folders except "." and "..", 4 "." and "..".
// A list is built and read by one thread; the container may be handed on by its shared_ptr.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/err_info.h"
#include "base/file_path.h"
#include "base/fsapi.h"

namespace Dir {

enum : unsigned { AddFiles = 1, AddFolders = 2, AddDotFolders = 4 };

// Character-value order up to the first NUL (B.txt before a.txt).
struct wstring_lessy {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return fs::CompareFileNames(a.c_str(), b.c_str()) < 0;
  }
};

class AddAllNamesFilter {
 public:
  explicit AddAllNamesFilter(const std::wstring& /*pattern is ignored*/) {}
  bool CheckToAddName(const std::wstring&) const { return true; }
};

// Throws std::regex_error for an invalid pattern; the empty pattern matches no name.
class AddByRegexFilter {
 public:
  explicit AddByRegexFilter(const std::wstring& pattern)
      : _regex(pattern, std::regex_constants::ECMAScript | std::regex_constants::icase) {}
  bool CheckToAddName(const std::wstring& name) const { return std::regex_match(name, _regex); }

 private:
  std::wregex _regex;
};

class SetContainerWrapper {
 public:
  using ContainerType = std::set<std::wstring, wstring_lessy>;
  void Add(std::wstring&& path, const fs::FindFileInfoW&) { container->insert(std::move(path)); }

  std::shared_ptr<ContainerType> container = std::make_shared<ContainerType>();
  std::wstring slash = std::wstring(1, fs::GetFilePathSlashCharW());
};

class MapContainerWrapper {
 public:
  using ContainerType = std::map<std::wstring, fs::FileDescription, wstring_lessy>;
  void Add(std::wstring&& path, const fs::FindFileInfoW& info) {
    container->emplace(std::move(path), fs::FileDescription(info));  // the first entry stays
  }

  std::shared_ptr<ContainerType> container = std::make_shared<ContainerType>();
  std::wstring slash = std::wstring(1, fs::GetFilePathSlashCharW());
};

class VectorContainerWrapper {
 public:
  using ContainerType = std::vector<std::wstring>;
  void Add(std::wstring&& path, const fs::FindFileInfoW&) { container->push_back(std::move(path)); }

  std::shared_ptr<ContainerType> container = std::make_shared<ContainerType>();
  std::wstring slash = std::wstring(1, fs::GetFilePathSlashCharW());
};

template <class Filter, class Wrapper>
class List : public Filter, public Wrapper {
 public:
  List(const std::wstring& path, unsigned flags) : List(path, std::wstring(), flags) {}
  List(const wchar_t* path, unsigned flags) : List(std::wstring(path), std::wstring(), flags) {}
  List(const wchar_t* path, const wchar_t* pattern, unsigned flags)
      : List(std::wstring(path), std::wstring(pattern), flags) {}
  List(const std::wstring& path, const std::wstring& pattern, unsigned flags)
      : Filter(pattern), Wrapper(), path(path), flags(flags) {
    _FillContainer();
  }

  std::wstring path;  // normalised, without a trailing "/", once the scan has started
  unsigned flags;
  // 0 after a complete scan; the system error code of a folder that cannot be opened or of a
  // failure that ended the scan.
  long lastError = os::getInvalidSysErrCode();

 private:
  void _FillContainer();
  void _Take(const fs::FindFileInfoW& info);
};

template <class Filter, class Wrapper>
void List<Filter, Wrapper>::_FillContainer() {
  fs::EnsureNormalizedFilePath(path);
  fs::EnsureNoTrailingSlash(path);
  fs::FindFileInfoW info;
  fs::IFileFinder* finder = fs::fsys->OpenFileFinder(path.c_str(), info);
  if (finder == nullptr) {
    lastError = fs::fsys->GetLastError();
    return;
  }
  lastError = 0;
  bool more = true;
  while (more) {
    _Take(info);
    while (!(more = finder->FindNext(info))) {
      lastError = finder->GetLastError();
      if (!os::isRecoverableScanDir(lastError)) break;
    }
  }
  fs::Destroy(finder);
}

template <class Filter, class Wrapper>
void List<Filter, Wrapper>::_Take(const fs::FindFileInfoW& info) {
  const std::wstring name = info.name;
  const bool folder = (info.attributes & fs::AttribFolder) != 0;
  const bool dot = folder && (name == L"." || name == L"..");
  const unsigned needed = dot ? AddDotFolders : folder ? AddFolders : AddFiles;
  if ((flags & needed) == 0 || !this->CheckToAddName(name)) return;
  this->Add(path + this->slash + name, info);
}

}  // namespace Dir
