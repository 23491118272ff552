#include "dbservice/file_range.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "base/fsapi.h"
#include "base/proc_mounts.h"
#include "base/utfconv.h"

namespace VelmarDbService {
namespace {

constexpr uint64_t kMaxReadCall = 1u << 30;  // one Read takes a 32-bit count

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
  std::unique_ptr<fs::IFile> file(fs::fsys->OpenFile(path.c_str(), fs::OpenRead, 0));
  unsigned long fileSize = 0;
  if (!file || !file->GetSize(fileSize)) return range;
  const uint64_t left = positionFrom < fileSize ? fileSize - positionFrom : 0;
  const uint64_t n = std::min({size, left, maxBytes});
  if (n == 0) {
    range.total_file_size = fileSize;
    return range;
  }
  if (!file->SetPointer(positionFrom, 0)) return range;
  // Not zero-filled first: the read writes every byte that is kept.
  auto bytes = std::make_shared<Network::Packet>(static_cast<unsigned long>(n));
  uint64_t got = 0;
  while (got < n) {
    unsigned part = 0;
    const auto ask = static_cast<unsigned>(std::min(n - got, kMaxReadCall));
    if (!file->Read(bytes->GetDataPtr() + got, ask, part)) return range;  // nothing passed off as the file's
    if (part == 0) break;  // the file got shorter meanwhile
    got += part;
  }
  bytes->SetFilledSize(static_cast<unsigned long>(got));
  if (got != 0) range.bytes = std::move(bytes);
  range.read_state = got == n;
  range.total_file_size = fileSize;
  file->Close();
  return range;
}

}  // namespace VelmarDbService
