#include "base/proc_mounts.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "base/file_path.h"
#include "base/once_init.h"

namespace fs {
namespace {

std::atomic<ProcMounts*> obj_ptr{nullptr};
SingletonMutexAllocator obj_mutex;

// Only ASCII letters change, so byte positions stay those of the original text.
std::string _AsciiLower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

ProcMounts::ProcMounts(std::string mountsFile) : _mountsFile(std::move(mountsFile)) {
  ReadMountsFile();
}

void ProcMounts::ReadMountsFile() {
  std::ifstream in(_mountsFile);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() < 2 || line[0] != '/' || line[1] != '/') continue;
    std::vector<std::string> fields = GetSplitPath(line);
    if (fields.empty()) continue;
    try {
      EnsureNormalizedFilePath(fields[0]);
    } catch (const std::range_error&) {
      continue;  // a share name that is not UTF-8 can match no path
    }
    _shares[_AsciiLower(fields[0])] = fields[1];
  }
}

std::vector<std::string> ProcMounts::GetSplitPath(const std::string& line) {
  const size_t first = line.find(' ');
  if (first == std::string::npos) return {};
  const size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return {};
  return {line.substr(0, first), line.substr(first + 1, second - first - 1)};
}

std::string& ProcMounts::GetLocalPath(std::string& path) {
  EnsureNormalizedFilePath(path);
  const std::string lookup = _AsciiLower(path);
  // Longest candidate first; the whole path alone is never one, and neither is "".
  for (size_t slash = lookup.rfind('/'); slash != std::string::npos && slash > 0;
       slash = lookup.rfind('/', slash - 1)) {
    const auto hit = _shares.find(lookup.substr(0, slash));
    if (hit != _shares.end()) {
      path = hit->second + path.substr(slash);
      break;
    }
  }
  return path;
}

template <class T>
IProcMountsPtrBase<T>::IProcMountsPtrBase() {
  obj_mutex.EnsureAllocatedMutex(false);
}

template <class T>
IProcMountsPtrBase<T>::IProcMountsPtrBase(const IProcMountsPtrBase&) {
  obj_mutex.EnsureAllocatedMutex(false);
}

template <class T>
IProcMountsPtrBase<T>::~IProcMountsPtrBase() {
  Finalize();
}

template <class T>
T* IProcMountsPtrBase<T>::operator->() {
  return cmn::sync::GetOrCreate(obj_ptr, *obj_mutex.GetMutex());
}

template <class T>
const T* IProcMountsPtrBase<T>::operator->() const {
  return const_cast<IProcMountsPtrBase*>(this)->operator->();
}

template <class T>
void IProcMountsPtrBase<T>::Finalize() {
  if (_released) return;  // the destructor after an explicit Finalize drops nothing
  _released = true;
  if (obj_mutex.ReleaseMutex()) delete obj_ptr.exchange(nullptr, std::memory_order_acq_rel);
}

template class IProcMountsPtrBase<IProcMounts>;

// Keeps the table for the whole run instead of re-reading it around every short-lived handle.
static IProcMountsPtrBase<IProcMounts> static_ptr_to_my_singleton_IProcMounts;

}  // namespace fs
