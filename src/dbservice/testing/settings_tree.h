// settings_tree.h
//
// Test helper: a settings folder in a temporary folder, beside an "outside" folder that no
// settings call may touch, with links from the settings folder out of it and into it.
//
//   testing_settings::SettingsTree tree;
//   store.SetFolderPath(tree.RootW());
//   ... EXPECT_EQ(tree.OutsideSnapshot(), before);
//
// One thread.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "base/testing/temp_folder.h"

namespace testing_settings {

class SettingsTree {
 public:
  SettingsTree() {
    namespace sfs = std::filesystem;
    sfs::create_directories(Root() + "/sub");
    sfs::create_directories(_tmp.Path("outside/deep"));
    Write(_tmp.Path("outside/secret"), "secret");
    Write(Root() + "/sub/inner", "inner");
    sfs::create_directory_symlink(_tmp.Path("outside"), Root() + "/out");
    sfs::create_symlink(_tmp.Path("outside/secret"), Root() + "/outfile");
    sfs::create_symlink(_tmp.Path("outside/missing"), Root() + "/dangling");
    sfs::create_directory_symlink("sub", Root() + "/in");
    sfs::create_symlink("..", Root() + "/sub/up");
  }

  std::string Root() const { return _tmp.Path("settings"); }
  std::wstring RootW() const { return _tmp.PathW("settings"); }
  std::string Outside() const { return _tmp.Path("outside"); }

  // Every entry below the outside folder with its content: any change shows.
  std::map<std::string, std::string> OutsideSnapshot() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(Outside(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      out[it->path().string()] = it->is_regular_file() ? Read(it->path().string()) : "<dir>";
    return out;
  }

  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  testing_fs::TempFolder _tmp;
};

}  // namespace testing_settings
