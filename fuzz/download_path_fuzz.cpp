// Random download paths against a fixed tree with links into and out of two roots: a path
// that is served always resolves, as a real path without links, below the real path of a root.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbservice/files/file_range.h"

namespace {

namespace sfs = std::filesystem;

struct Tree {
  std::string top;
  std::vector<std::wstring> roots;
  std::vector<std::string> realRoots;
  Tree() {
    char pattern[] = "/tmp/velmar_download_fuzz_XXXXXX";
    top = mkdtemp(pattern);
    sfs::create_directories(top + "/media/a/b");
    sfs::create_directories(top + "/settings");
    sfs::create_directories(top + "/outside");
    std::ofstream(top + "/outside/secret") << "s";
    std::ofstream(top + "/media/a/file") << "f";
    std::ofstream(top + "/settings/s") << "s";
    sfs::create_directory_symlink(top + "/outside", top + "/media/out");
    sfs::create_directory_symlink("..", top + "/media/a/up");
    sfs::create_symlink("../settings/s", top + "/media/cross");
    sfs::create_symlink(top + "/outside/secret", top + "/settings/leak");
    sfs::create_directory_symlink(top + "/media", top + "/root_link");  // a root given as a link
    for (const char* r : {"/root_link", "/settings"}) {
      const std::string root = top + r;
      roots.emplace_back(root.begin(), root.end());
      realRoots.push_back(sfs::canonical(root).string());
    }
  }
  ~Tree() {
    std::error_code ec;
    sfs::remove_all(top, ec);
  }
};

bool BelowARoot(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& r : roots)
    if (path.rfind(r + "/", 0) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Tree tree;
  // The first byte chooses a start: the tree's top folder, a root, or the raw input.
  std::wstring path;
  if (size > 0 && data[0] % 3 != 0) {
    const std::string start = tree.top + (data[0] % 3 == 1 ? "/root_link/" : "/");
    path.assign(start.begin(), start.end());
  }
  if (size > 0) path.append(data + 1, data + size);
  const std::string served = VelmarDbService::ResolveDownloadPath(path, tree.roots);
  if (served.empty()) return 0;
  std::error_code ec;
  if (!BelowARoot(served, tree.realRoots) || sfs::canonical(served, ec).string() != served) abort();
  return 0;
}
