// regular_file.h
//
// Opening a file that a client named, for reading, without letting it hold the thread: a FIFO
// with no writer, or a device, would block open() or read() for good and take a worker with
// it. The open does not block (O_NONBLOCK), and anything but a regular file is refused as a
// file that cannot be opened. The file layer, which takes paths, reaches the opened file
// itself (not whatever the name means later) through "/proc/self/fd/<n>".
//
//   RegularFile file;
//   if (!file.Open(AT_FDCWD, realPath, true)) return;   // errno says why
//   pread(file.Fd(), ...);   or   record->ReadFromFile(file.Path());
//
// Any thread; the object owns its descriptor.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace VelmarDbService {

class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // path is relative to the folder descriptor `at` (or AT_FDCWD); a link at its end is
  // followed only with followLinks. False with errno set (EINVAL: not a regular file).
  bool Open(int at, const std::string& path, bool followLinks);

  int Fd() const { return _fd; }
  uint64_t Size() const { return static_cast<uint64_t>(_stat.st_size); }
  int64_t ModifiedSeconds() const { return static_cast<int64_t>(_stat.st_mtim.tv_sec); }
  std::wstring Path() const;

 private:
  int _fd = -1;
  struct stat _stat {};
};

}  // namespace VelmarDbService
