// proc_mounts.h
//
// Share lookup: network shares (//server/share) are mounted into the local tree, and the mount
// table says where. The table is read once, on first use; a share path is then rewritten to
// the path under the share's mount point (the longest mounted share wins, letter case of the
// share name ignored).
//
//   fs::IProcMountsPtrBase<fs::IProcMounts> mounts;
//   if (mounts->MountsExists()) mounts->GetLocalPath(path);   // //nas/media/a -> /mnt/media/a
//
// The table never changes after it is read, so lookups need no lock; handles may be made and
// dropped on any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fs {

class IProcMounts {
 public:
  virtual ~IProcMounts() = default;
  // Normalises the UTF-8 path in place and maps a share path to its mount point.
  virtual std::string& GetLocalPath(std::string& path) = 0;
  virtual bool MountsExists() const = 0;
};

class ProcMounts : public IProcMounts {
 public:
  // Reads the share lines of the mount table; an unreadable table gives no shares.
  explicit ProcMounts(std::string mountsFile = "/proc/mounts");

  void ReadMountsFile();
  // The first two space-separated fields of a mount-table line; empty unless both are
  // followed by a space.
  static std::vector<std::string> GetSplitPath(const std::string& line);

  std::string& GetLocalPath(std::string& path) override;
  bool MountsExists() const override { return !_shares.empty(); }

 private:
  std::string _mountsFile;
  std::map<std::string, std::string> _shares;  // lower-cased normalised share -> mount point
};

// Counted handle to the process-wide mount table, read on the first operator->.
template <class T>
class IProcMountsPtrBase {
 public:
  IProcMountsPtrBase();
  IProcMountsPtrBase(const IProcMountsPtrBase& other);
  IProcMountsPtrBase& operator=(const IProcMountsPtrBase&) { return *this; }
  ~IProcMountsPtrBase();

  T* operator->();
  const T* operator->() const;
  void Finalize();

 private:
  bool _released = false;
};

extern template class IProcMountsPtrBase<IProcMounts>;

}  // namespace fs
