// small_disk.h
//
// A small file system for full-disk tests. As root it is a tmpfs of its own, mounted over a
// folder in a private mount namespace of the thread that runs the test body; the filer threads
// started there share that namespace. Otherwise it is the plain folder, and the filer's staging
// seam plays the full disk: a file that does not fit in what Fill left fails with ENOSPC.
//
//   SmallDisk::Run(tmp.Path("disk"), 1 << 20, [&](SmallDisk& disk) {
//     hooks.stageError = disk.StageError();
//     ...; disk.Fill(8 * 1024); ...; disk.Unfill();
//   });
//
// Fill, Unfill and StageError's function may be called from any thread of the body.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace storage_test {

class SmallDisk {
 public:
  static void Run(const std::string& root, size_t bytes, const std::function<void(SmallDisk&)>& body) {
    std::filesystem::create_directories(root);
    std::thread thread([&] {
      SmallDisk disk(root);
      if (::geteuid() == 0) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        // Private propagation: the mount must not reach the namespace the test runs in.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", root.c_str(), "tmpfs", 0, options.c_str()) != 0) {
          ADD_FAILURE() << "cannot mount a tmpfs as root: " << std::strerror(errno);
          return;
        }
        disk._mounted = true;
      }
      body(disk);
      if (disk._mounted) ::umount2(root.c_str(), MNT_DETACH);
    });
    thread.join();
  }

  const std::string& Root() const { return _root; }
  bool Real() const { return _mounted; }

  // Leaves about `left` bytes free.
  void Fill(size_t left) {
    if (!_mounted) {
      _left = left;
      return;
    }
    const int fd = ::open((_root + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, size > static_cast<off_t>(left) ? size - static_cast<off_t>(left) : 0), 0);
    ::close(fd);
  }
  void Unfill() {
    _left = kUnlimited;
    if (_mounted) std::filesystem::remove(_root + "/filler");
  }
  // The filer's staging seam: empty on a real small disk.
  std::function<int(const std::wstring&, unsigned long)> StageError() {
    if (::geteuid() == 0) return nullptr;
    return [this](const std::wstring&, unsigned long size) {
      const size_t pages = (static_cast<size_t>(size) + 4095) / 4096 * 4096;
      return pages > _left.load() ? ENOSPC : 0;
    };
  }

 private:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
  explicit SmallDisk(std::string root) : _root(std::move(root)) {}

  std::string _root;
  bool _mounted = false;
  std::atomic<size_t> _left{kUnlimited};
};

}  // namespace storage_test
