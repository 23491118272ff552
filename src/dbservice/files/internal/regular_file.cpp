#include "dbservice/files/internal/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace VelmarDbService {

RegularFile::~RegularFile() {
  if (_fd >= 0) ::close(_fd);
}

bool RegularFile::Open(int at, const std::string& path, bool followLinks) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(at, path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const int code = stated ? EINVAL : errno;
    ::close(fd);
    errno = code;
    return false;
  }
  // Reads of a regular file do not wait on O_NONBLOCK anyway; the flag only served the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (_fd >= 0) ::close(_fd);
  _fd = fd;
  _stat = st;
  return true;
}

std::wstring RegularFile::Path() const { return L"/proc/self/fd/" + std::to_wstring(_fd); }

}  // namespace VelmarDbService
