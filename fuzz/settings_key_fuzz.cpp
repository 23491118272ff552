// Random settings keys against a fixed tree with links into and out of the settings folder:
// a key the store accepts always reaches a folder (and file) below the settings folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "dbservice/files/internal/confined_path.h"

namespace {

namespace sfs = std::filesystem;

struct Tree {
  std::string top, root;
  Tree() {
    char pattern[] = "/tmp/velmar_key_fuzz_XXXXXX";
    top = mkdtemp(pattern);
    root = top + "/settings";
    sfs::create_directories(root + "/a/b");
    sfs::create_directories(top + "/outside");
    std::ofstream(top + "/outside/secret") << "s";
    std::ofstream(root + "/a/file") << "f";
    sfs::create_directory_symlink(top + "/outside", root + "/out");
    sfs::create_directory_symlink("..", root + "/a/up");
    sfs::create_directory_symlink("b", root + "/a/in");
    sfs::create_symlink(top + "/outside/secret", root + "/a/leak");
    root = sfs::canonical(root).string();
  }
  ~Tree() {
    std::error_code ec;
    sfs::remove_all(top, ec);
  }
};

bool Below(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Tree tree;
  // Each byte one character, so "\", NUL, controls and wide characters (0x80 and above) all come.
  std::wstring key(data, data + size);
  VelmarDbService::ConfinedPath at;
  ErrInfo err = VelmarDbService::OpenConfinedPath(std::wstring(tree.root.begin(), tree.root.end()), key,
                                                  false, at);
  if (!err.Silent().IsOk()) return 0;
  const std::string folder = sfs::read_symlink("/proc/self/fd/" + std::to_string(at.Folder())).string();
  if (!Below(folder, tree.root)) abort();
  std::error_code ec;
  const auto leaf = sfs::path(folder) / at.Leaf();
  if (sfs::is_symlink(leaf, ec)) abort();
  if (sfs::exists(leaf, ec) && !Below(sfs::canonical(leaf, ec).string(), tree.root)) abort();
  return 0;
}
