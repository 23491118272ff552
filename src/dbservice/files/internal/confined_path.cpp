#include "dbservice/files/internal/confined_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path_status.h"
#include "base/utfconv.h"
#include "dbservice/files/settings_file_store.h"
#include "diag/log_escape.h"

namespace VelmarDbService {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

ErrInfo& Fail(ErrInfo& err, int code, const std::wstring& key) {
  return err.ApiError(static_cast<unsigned>(code), L"open error: file \"" + cmn::LogEscaped(key) + L"\"");
}

bool IsFileSystemRoot(int fd) {
  struct stat mine, root;
  return ::fstat(fd, &mine) == 0 && ::stat("/", &root) == 0 && mine.st_dev == root.st_dev && mine.st_ino == root.st_ino;
}

// One step down; a link, or anything but a folder, fails (ELOOP or ENOTDIR).
int OpenSubFolder(int folder, const std::string& name, bool create) {
  int fd = ::openat(folder, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    fd = ::openat(folder, name.c_str(), kFolderFlags | O_NOFOLLOW);
  }
  return fd;
}

}  // namespace

ConfinedPath::~ConfinedPath() { _Reset(-1); }

void ConfinedPath::_Reset(int folder) {
  if (_folder >= 0) ::close(_folder);
  _folder = folder;
}

std::wstring ConfinedPath::Path() const {
  return L"/proc/self/fd/" + std::to_wstring(_folder) + L"/" + text::UTF8_UTF16(_leaf);
}

ErrInfo ConfinedPath::OpenLeaf(const std::wstring& key, RegularFile& file) const {
  ErrInfo err("ConfinedPath::OpenLeaf", __FILE__, __LINE__);
  if (!file.Open(_folder, _leaf, false)) Fail(err, errno, key);
  return err;
}

ErrInfo OpenConfinedPath(const std::wstring& root, const std::wstring& key, bool createFolders, ConfinedPath& out) {
  ErrInfo err("OpenConfinedPath", __FILE__, __LINE__);
  std::vector<std::string> segments;
  if (!SplitSettingsKey(key, segments)) return Fail(err, EINVAL, key);
  if (createFolders) fs::CreateFoldersForPath(std::wstring_view(root));
  int folder = -1;
  try {
    folder = ::open(text::UTF16_UTF8(root).c_str(), kFolderFlags);
  } catch (const std::exception&) {
    return Fail(err, EINVAL, key);
  }
  if (folder < 0) return Fail(err, errno, key);
  out._Reset(folder);
  if (IsFileSystemRoot(folder)) return Fail(err, EACCES, key);
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const int next = OpenSubFolder(out._folder, segments[i], createFolders);
    if (next < 0) return Fail(err, errno, key);
    out._Reset(next);
  }
  out._leaf = segments.back();
  // The file layer follows a link at the end of a path; a missing leaf is the caller's to report.
  struct stat st;
  if (::fstatat(out._folder, out._leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Fail(err, ELOOP, key);
  return err;
}

}  // namespace VelmarDbService
