// temp_folder.h
//
// Test helper: a fresh folder under the system temporary folder, removed with everything in
// it when the object goes away. Tests write only below it.
//
//   testing_fs::TempFolder tmp;
//   std::string file = tmp.Path("a.txt");   // <tmp>/a.txt
//
// One object per test; not shared between threads while it is being destroyed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testing_fs {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmar_fs_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _root = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // Folders made read-only by a test must become writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(_root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(_root, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Root() const { return _root; }
  std::string Path(const std::string& name) const { return _root + "/" + name; }
  std::wstring PathW(const std::string& name) const {
    std::string p = Path(name);
    return std::wstring(p.begin(), p.end());  // temp paths are ASCII
  }

 private:
  std::string _root;
};

}  // namespace testing_fs
