#include "dbservice/files/file_range.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "base/proc_mounts.h"
#include "base/utfconv.h"
#include "dbservice/files/internal/regular_file.h"

namespace VelmarDbService {
namespace {

constexpr uint64_t kMaxReadCall = 1u << 30;  // below the most one read() call returns

// What the file layer opens for the path, links resolved; empty when that does not exist or
// the path has no UTF-8 form.
std::string RealPath(const std::wstring& path) {
  if (path.empty()) return {};
  std::string local;
  try {
    local = text::UTF16_UTF8(path);
    fs::IProcMountsPtrBase<fs::IProcMounts> mounts;
    if (mounts->MountsExists()) mounts->GetLocalPath(local);
  } catch (const std::range_error&) {
    return {};
  }
  std::unique_ptr<char, decltype(&free)> real(::realpath(local.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

bool IsBelow(const std::string& path, std::string root) {
  if (root.back() != '/') root += '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0;
}

}  // namespace

std::string ResolveDownloadPath(const std::wstring& filePath, const std::vector<std::wstring>& roots) {
  const std::string real = RealPath(filePath);
  if (real.empty()) return {};
  for (const auto& root : roots) {
    const std::string realRoot = RealPath(root);
    if (!realRoot.empty() && IsBelow(real, realRoot)) return real;
  }
  return {};
}

FileRange ReadFileRange(const std::wstring& filePath, uint64_t positionFrom, uint64_t size,
                        const std::vector<std::wstring>& roots, uint64_t maxBytes) {
  FileRange range;
  const std::string path = ResolveDownloadPath(filePath, roots);
  if (path.empty()) return range;
  RegularFile file;  // a FIFO or a device below a root would hold the worker for good
  if (!file.Open(AT_FDCWD, path, false)) return range;  // the real path ends in no link
  const uint64_t fileSize = file.Size();
  const uint64_t left = positionFrom < fileSize ? fileSize - positionFrom : 0;
  const uint64_t n = std::min({size, left, maxBytes});
  if (n == 0) {
    range.total_file_size = fileSize;
    return range;
  }
  // Not zero-filled first: the read writes every byte that is kept.
  auto bytes = std::make_shared<Network::Packet>(static_cast<unsigned long>(n));
  uint64_t got = 0;
  while (got < n) {
    const auto ask = static_cast<size_t>(std::min(n - got, kMaxReadCall));
    const ssize_t part = ::pread(file.Fd(), bytes->GetDataPtr() + got, ask, static_cast<off_t>(positionFrom + got));
    if (part < 0 && errno == EINTR) continue;
    if (part < 0) return range;  // nothing passed off as the file's
    if (part == 0) break;        // the file got shorter meanwhile
    got += static_cast<uint64_t>(part);
  }
  bytes->SetFilledSize(static_cast<unsigned long>(got));
  if (got != 0) range.bytes = std::move(bytes);
  range.read_state = got == n;
  range.total_file_size = fileSize;
  return range;
}

}  // namespace VelmarDbService
