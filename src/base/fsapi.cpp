/*
 * Carries out the file, folder and path calls with POSIX system calls and keeps errno as the last
 * error. Wide paths are turned into UTF-8 before the system sees them; folder entries go the other
 * way, read narrow and then widened. Opened files and finders register with the implFS that opened
 * them, so its destructor can free what callers left open, and deleting one earlier empties its
 * slot. FsPointer counts the users of the process-wide implFS and deletes it when the count runs
 * out.
 */
#include "base/fsapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base/file_path.h"
#include "base/internal/fs_impl.h"
#include "base/once_init.h"
#include "base/proc_mounts.h"
#include "base/utfconv.h"

namespace fs {
namespace {

// Null until the first use through a handle, and null again after FsPointer::Finalize has deleted
// the object.
std::atomic<implFS*> fs_ptr{nullptr};
SingletonMutexAllocator fs_mutex;

using ProcMountsPtr = IProcMountsPtrBase<IProcMounts>;

TimeVal _TimeOf(const struct timespec& ts) {
  TimeVal tv;
  tv.seconds = ts.tv_sec;
  tv.nanoseconds = static_cast<std::uint32_t>(ts.tv_nsec);
  return tv;
}

bool _IsFileOrFolder(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// The local path of a share path when shares are mounted; the path itself otherwise.
std::string _LocalPath(const char* path) {
  std::string local = path;
  ProcMountsPtr mounts;
  if (!mounts->MountsExists()) return local;
  try {
    mounts->GetLocalPath(local);
  } catch (const std::range_error&) {
    local = path;  // not UTF-8, so no share name: open it as it is
  }
  return local;
}

void _CopyLeadingFields(const FindFileInfo& from, FindFileInfoW& to) {
  to.size = from.size;
  to.changeTime = from.changeTime;
  to.accessTime = from.accessTime;
  to.modifyTime = from.modifyTime;
  to.attributes = from.attributes;
}

// The wide record of a UTF-8 one; false when the name is not UTF-8.
bool _ToWide(const FindFileInfo& from, FindFileInfoW& to) {
  std::wstring name;
  try {
    name = text::UTF8_UTF16(from.name);
  } catch (const std::range_error&) {
    return false;
  }
  // Filled only after the name has converted, so a false return leaves the caller's record as it
  // was.
  _CopyLeadingFields(from, to);
  const size_t n = std::min<size_t>(name.size(), 511);
  std::wmemcpy(to.name, name.data(), n);
  to.name[n] = 0;
  return true;
}

}  // namespace

// ---- records

FileDescription::FileDescription(const FindFileInfo& info)
    : size(info.size), changeTime(info.changeTime), accessTime(info.accessTime),
      modifyTime(info.modifyTime), attributes(info.attributes) {}

FileDescription::FileDescription(const FindFileInfoW& info)
    : size(info.size), changeTime(info.changeTime), accessTime(info.accessTime),
      modifyTime(info.modifyTime), attributes(info.attributes) {}

// ---- open flags

bool OpenFlagsOf(unsigned access, unsigned attribs, int& flags, unsigned& mode) {
  switch (access & 3) {
    case 0: return false;
    case OpenRead: flags = O_RDONLY; break;
    case OpenWrite: flags = O_WRONLY; break;
    default: flags = O_RDWR; break;
  }
  // Creation and truncation bits count only with write access, so a read-only open can neither
  // create nor empty a file. OpenExistingOnly is tested first and wins over OpenCreateNew: 0x1A
  // gives O_WRONLY without O_CREAT.
  if (access & OpenWrite) {
    if (access & OpenExistingOnly) {
      if (access & OpenTruncate) flags |= O_TRUNC;
    } else if (access & OpenCreateNew) {
      flags |= O_CREAT | O_EXCL;
    } else {
      flags |= O_CREAT;
      if (access & OpenTruncate) flags |= O_TRUNC;
    }
  }
  flags |= O_CLOEXEC;

  const bool readOnly = attribs & AttribReadOnly;
  const bool execute = attribs & AttribExecute;
  const bool ownerOnly = attribs & AttribOwnerOnly;
  // AttribAllWrite is read only in this branch, so each of the other three bits cancels it: 0x10
  // gives 0666, but 0x14 gives 0644 & 0700 = 0600.
  if (!readOnly && !execute && !ownerOnly) {
    mode = (attribs & AttribAllWrite) ? 0666 : 0644;
    return true;
  }
  mode = readOnly ? 0444 : 0644;
  if (execute) mode |= 0111;
  // Comes last because it must also strip the execute bits added above: 7 gives 0444, then 0555,
  // then 0500.
  if (ownerOnly) mode &= 0700;
  return true;
}

// ---- handles and registry

OsFileHandle::OsFileHandle(implFS& owner) : _owner(owner) { _slot = owner.RegisterHandle(this); }

OsFileHandle::~OsFileHandle() {
  if (isValid()) _owner.UnregisterHandle(_slot);
}

// Deletes the handles callers left open, so their pointers are dead afterwards. The registry mutex
// is held throughout and is not recursive, so a handle that unregistered itself from here would
// lock it a second time.
implFS::~implFS() {
  std::lock_guard<std::mutex> lock(_registryMutex);
  for (auto& handle : _handles) {
    OsFileHandle* h = handle;
    handle = nullptr;
    if (h == nullptr) continue;
    h->_slot = OsFileHandle::kNoSlot;  // freed here: it must not call back into the registry
    delete h;
    --_count;
  }
  _handles.clear();
}

// Searches circularly from _nextFree and appends only when no slot is free. With four slots, slot
// 1 free and the hint at 3, it looks at 3, 0 and 1 and returns 1. If the table cannot grow, the
// result is kNoSlot and the next call starts again at 0.
std::uint64_t implFS::RegisterHandle(OsFileHandle* handle) {
  std::lock_guard<std::mutex> lock(_registryMutex);
  const std::uint64_t size = _handles.size();
  if (_nextFree >= size) _nextFree = 0;
  if (_count < size) {
    for (std::uint64_t i = 0; i < size; ++i) {
      const std::uint64_t slot = (_nextFree + i) % size;
      if (_handles[slot] == nullptr) {
        _handles[slot] = handle;
        _nextFree = slot;
        ++_count;
        return slot;
      }
    }
  }
  try {
    _handles.push_back(handle);
  } catch (const std::bad_alloc&) {
    _nextFree = OsFileHandle::kNoSlot;
    return OsFileHandle::kNoSlot;
  }
  ++_count;
  _nextFree = size;
  return size;
}

// Empties the slot but keeps the table's size, since other handles hold indexes into it. The hint
// follows the circular distance: with four slots and a free hint at 2, freeing 3 (distance 1)
// keeps it, while freeing 1 (distance 3) moves it to 1.
void implFS::UnregisterHandle(std::uint64_t slot) {
  std::lock_guard<std::mutex> lock(_registryMutex);
  const std::uint64_t size = _handles.size();
  if (slot >= size) return;
  _handles[slot] = nullptr;
  --_count;
  if (_nextFree == slot) return;
  // Keep the hint near the start of the free run ahead; jump to the freed slot when the hint
  // is stale, taken, or the freed slot lies more than half the table ahead.
  if (_nextFree >= size || _handles[_nextFree] != nullptr ||
      2 * ((slot + size - _nextFree) % size) > size)
    _nextFree = slot;
}

std::uint64_t implFS::NextFreeHint() const {
  std::lock_guard<std::mutex> lock(_registryMutex);
  return _nextFree;
}

std::uint32_t implFS::HandleCount() const {
  std::lock_guard<std::mutex> lock(_registryMutex);
  return _count;
}

// ---- file

implFile::~implFile() {
  if (_fd >= 0) ::close(_fd);
}

int implFile::Close() {
  if (_fd < 0) return -1;
  const int result = ::close(_fd);
  // Reset even when close failed: Linux has released the descriptor by then, and its number may
  // already belong to another file.
  _fd = -1;
  // A failed close can mean lost data (EIO on a network share): keep its code.
  _lastError = result == 0 ? 0 : errno;
  return result;
}

bool implFile::Read(void* buffer, unsigned size, unsigned& got) {
  _lastError = 0;
  got = 0;
  ssize_t n;
  do {
    n = ::read(_fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    _lastError = errno;
    return false;
  }
  got = static_cast<unsigned>(n);
  return true;
}

// Works by moving the file's own pointer and, with keepPointer, moving it back, so two threads on
// one file would disturb each other. Without keepPointer the pointer ends at offset plus got.
bool implFile::ReadAt(unsigned long offset, void* buffer, unsigned size, unsigned& got,
                      bool keepPointer) {
  got = 0;
  unsigned long saved = 0;
  if (keepPointer && !GetPointer(saved)) return false;
  if (!SetPointer(offset, 0) || !Read(buffer, size, got)) return false;
  if (keepPointer && !SetPointer(saved, 0)) return false;
  return true;
}

bool implFile::Write(const void* data, unsigned size, unsigned& written) {
  _lastError = 0;
  written = 0;
  const char* bytes = static_cast<const char*>(data);
  while (written < size) {
    const ssize_t n = ::write(_fd, bytes + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      _lastError = errno;
      return false;
    }
    if (n == 0) return false;  // no progress: a short write with no error code
    written += static_cast<unsigned>(n);
  }
  return true;
}

bool implFile::WriteAt(unsigned long offset, const void* data, unsigned size, unsigned& written,
                       bool keepPointer) {
  written = 0;
  unsigned long saved = 0;
  if (keepPointer && !GetPointer(saved)) return false;
  if (!SetPointer(offset, 0) || !Write(data, size, written)) return false;
  if (keepPointer && !SetPointer(saved, 0)) return false;
  return true;
}

bool implFile::Flush() {
  _lastError = ::fsync(_fd) == 0 ? 0 : errno;
  return _lastError == 0;
}

bool implFile::SetPointer(unsigned long offset, unsigned origin) {
  unsigned long ignored;
  return SetPointer(offset, origin, ignored);
}

// The offset is reinterpreted as signed, so a move back is passed as static_cast<unsigned
// long>(-3): from position 10 with origin 1 it ends at 7. Setting newPos first covers both error
// paths.
bool implFile::SetPointer(unsigned long offset, unsigned origin, unsigned long& newPos) {
  _lastError = 0;
  newPos = ~0ul;
  static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin > 2) {
    _lastError = EINVAL;
    return false;
  }
  const off_t pos = ::lseek(_fd, static_cast<off_t>(offset), whence[origin]);
  if (pos < 0) {
    _lastError = errno;
    return false;
  }
  newPos = static_cast<unsigned long>(pos);
  return true;
}

bool implFile::GetPointer(unsigned long& pos) { return SetPointer(0, 1, pos); }

bool implFile::_Status(struct stat& st) {
  _lastError = 0;
  if (::fstat(_fd, &st) != 0) {
    _lastError = errno;
    return false;
  }
  if (!_IsFileOrFolder(st)) {
    _lastError = EINVAL;
    return false;
  }
  return true;
}

bool implFile::GetSize(unsigned long& size) {
  size = ~0ul;
  struct stat st;
  if (!_Status(st)) return false;
  size = static_cast<unsigned long>(st.st_size);
  return true;
}

// ftruncate takes a length, so the position is read first; the pointer itself stays. At position 4
// a file of 10 bytes keeps its first 4, and a shorter one grows with zeros.
bool implFile::SetEnd() {
  unsigned long pos = 0;
  if (!GetPointer(pos)) return false;
  _lastError = ::ftruncate(_fd, static_cast<off_t>(pos)) == 0 ? 0 : errno;
  return _lastError == 0;
}

TimeVal implFile::GetLastWriteTime() {
  struct stat st;
  // The descriptor is tested before _Status, which would overwrite _lastError; a closed file thus
  // keeps its earlier code.
  if (_fd < 0 || !_Status(st)) return TimeVal();
  return _TimeOf(st.st_mtim);
}

FileTimeVal implFile::GetLastWriteTime64() {
  FileTimeVal ft;
  ft = GetLastWriteTime();
  return ft;
}

bool implFile::GetFileTimes(TimeVal& change, TimeVal& access, TimeVal& modify) {
  struct stat st;
  if (_fd < 0 || !_Status(st)) return false;
  change = _TimeOf(st.st_ctim);
  access = _TimeOf(st.st_atim);
  modify = _TimeOf(st.st_mtim);
  return true;
}

bool implFile::GetFileTimes64(FileTimeVal& change, FileTimeVal& access, FileTimeVal& modify) {
  TimeVal c, a, m;
  if (!GetFileTimes(c, a, m)) return false;
  change = c;
  access = a;
  modify = m;
  return true;
}

// ---- finder

implFileFinder::~implFileFinder() {
  if (_dir != nullptr) ::closedir(_dir);
}

int implFileFinder::Close() {
  if (_dir == nullptr) return 0;
  const int result = ::closedir(_dir);
  _dir = nullptr;
  _lastError = 0;
  return result;
}

// Delivers the next entry whose status can be read. stat follows links, so size, times and
// permission bits are the target's, while the folder bit describes the entry itself.
bool implFileFinder::FindNext(FindFileInfo& info) {
  _lastError = 0;
  if (_dir == nullptr) {
    _lastError = EINVAL;
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and sets errno only on an error, so it
    // must be cleared first.
    errno = 0;
    const struct dirent* entry = ::readdir(_dir);
    if (entry == nullptr) {
      _lastError = errno;  // 0 at the end of the folder
      return false;
    }
    const std::string path = _folder + "/" + entry->d_name;
    if (::stat(path.c_str(), &_status) != 0) {
      const int err = errno;
      // A link to nothing, or an entry removed since readdir: skip it, do not end the scan.
      if (err == ENOENT || err == ELOOP) continue;
      _lastError = err;
      return false;
    }
    _entryName = entry->d_name;
    // A link has the type DT_LNK, so a link to a folder is not marked as one, and a walk that
    // descends by this bit stays out of links.
    _entryIsFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {  // some file systems leave the type to lstat
      struct stat own;
      _entryIsFolder = ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
    }
    CopyOsFFdata2MyFFdata(info);
    return true;
  }
}

bool implFileFinder::FindNext(FindFileInfoW& info) {
  for (;;) {
    FindFileInfo narrow;
    if (!static_cast<IFileFinder*>(this)->FindNext(narrow)) return false;
    if (_ToWide(narrow, info)) return true;
    // A name that is not UTF-8 cannot be named by a wide path: skip the entry.
  }
}

void implFileFinder::CopyOsFFdata2MyFFdata(FindFileInfo& info) const {
  // The mask drops the write bit for others: 0777 becomes 0775. AttribFolder (0x800) lies above
  // 0775 (0x1FD), so the two cannot collide.
  info.attributes = (_status.st_mode & 0775) | (_entryIsFolder ? unsigned{AttribFolder} : 0u);
  info.size = static_cast<std::uint64_t>(_status.st_size);
  info.changeTime = _TimeOf(_status.st_ctim);
  info.accessTime = _TimeOf(_status.st_atim);
  info.modifyTime = _TimeOf(_status.st_mtim);
  const size_t n = std::min(_entryName.size(), sizeof(info.name) - 1);
  std::memcpy(info.name, _entryName.data(), n);
  info.name[n] = 0;
}

// ---- file system object

bool implFS::_Result(bool ok) {
  // errno is read here, so callers pass the system call itself as the argument, with no other call
  // between to change it.
  _lastError = ok ? 0 : errno;
  return ok;
}

// The converted temporary lives to the end of the full expression, so its c_str() stays valid
// during the narrow call.
bool implFS::DelFile(const wchar_t* path) { return DelFile(text::UTF16_UTF8(path).c_str()); }
bool implFS::DelFile(const char* path) {
  _lastError = 0;
  return _Result(std::remove(path) == 0);
}

bool implFS::CpyFile(const wchar_t* from, const wchar_t* to, bool failIfExists) {
  const std::string source = text::UTF16_UTF8(from);
  const std::string target = text::UTF16_UTF8(to);
  _lastError = 0;
  std::error_code ec;
  const auto options = failIfExists ? std::filesystem::copy_options::none
                                    : std::filesystem::copy_options::overwrite_existing;
  // The error_code overload reports file errors through ec instead of throwing. With failIfExists
  // an existing target gives EEXIST and keeps its contents.
  std::filesystem::copy_file(_LocalPath(source.c_str()), _LocalPath(target.c_str()), options, ec);
  _lastError = ec ? ec.value() : 0;
  return !ec;
}

bool implFS::MovFile(const wchar_t* from, const wchar_t* to, unsigned flags) {
  return MovFile(text::UTF16_UTF8(from).c_str(), text::UTF16_UTF8(to).c_str(), flags);
}
// The flags are ignored: rename replaces an existing target file, and across file systems it fails
// with EXDEV instead of copying.
bool implFS::MovFile(const char* from, const char* to, unsigned) {
  _lastError = 0;
  return _Result(std::rename(from, to) == 0);
}

bool implFS::CreateDir(const wchar_t* path) { return CreateDir(text::UTF16_UTF8(path).c_str()); }
bool implFS::CreateDir(const char* path) {
  _lastError = 0;
  return _Result(::mkdir(path, 0775) == 0);
}

bool implFS::RemoveDir(const wchar_t* path) { return RemoveDir(text::UTF16_UTF8(path).c_str()); }
bool implFS::RemoveDir(const char* path) {
  _lastError = 0;
  return _Result(::rmdir(path) == 0);
}

bool implFS::SetFileAttribs(const wchar_t* path, unsigned bits) {
  return SetFileAttribs(text::UTF16_UTF8(path).c_str(), bits);
}
// Takes plain mode bits such as 0644, not the Attrib values OpenFile takes.
bool implFS::SetFileAttribs(const char* path, unsigned bits) {
  _lastError = 0;
  return _Result(::chmod(path, bits) == 0);
}

unsigned implFS::GetFileAttribs(const wchar_t* path) {
  return GetFileAttribs(text::UTF16_UTF8(path).c_str());
}
unsigned implFS::GetFileAttribs(const char* path) {
  _lastError = 0;
  struct stat st;
  if (::stat(path, &st) != 0) {
    _lastError = errno;
    return 0xFFFFFFFF;
  }
  if (!_IsFileOrFolder(st)) {
    _lastError = EINVAL;
    return 0xFFFFFFFF;
  }
  return st.st_mode & 0775;
}

IFile* implFS::OpenFile(const wchar_t* path, unsigned access, unsigned attribs) {
  return OpenFile(text::UTF16_UTF8(path).c_str(), access, attribs);
}

IFile* implFS::OpenFile(const char* path, unsigned access, unsigned attribs) {
  int flags = 0;
  unsigned mode = 0;
  if (!OpenFlagsOf(access, attribs, flags, mode)) return nullptr;
  _lastError = 0;
  const std::string local = _LocalPath(path);
  int fd;
  do {
    fd = ::open(local.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    _lastError = errno;
    return nullptr;
  }
  // From here the object owns fd. A null from nothrow and an object the registry could not take
  // both end as ENOMEM with the descriptor closed.
  implFile* file = new (std::nothrow) implFile(*this, fd);
  if (file == nullptr || !file->isValid()) {
    if (file != nullptr) delete file;  // closes the descriptor
    else ::close(fd);
    _lastError = ENOMEM;
    return nullptr;
  }
  return file;
}

IFileFinder* implFS::OpenFileFinder(const wchar_t* path, FindFileInfoW& info) {
  FindFileInfo narrow;
  IFileFinder* finder = OpenFileFinder(text::UTF16_UTF8(path).c_str(), narrow);
  // A null finder also leaves through this return, because its empty name converts; the lines
  // below can therefore use finder unchecked.
  if (_ToWide(narrow, info)) return finder;  // a failed open gives the zeroed record
  // The first name is not UTF-8: go on to the first entry whose name is.
  if (finder->FindNext(info)) return finder;
  _lastError = finder->GetLastError();
  delete finder;
  return nullptr;
}

IFileFinder* implFS::OpenFileFinder(const char* path, FindFileInfo& info) {
  std::string folder = path;
  EnsureNoTrailingSlash(folder);
  _lastError = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    _lastError = errno;
    return nullptr;
  }
  implFileFinder* finder = new (std::nothrow) implFileFinder(*this, dir, std::move(folder));
  if (finder == nullptr || !finder->isValid()) {
    if (finder != nullptr) delete finder;  // closes the stream
    else ::closedir(dir);
    _lastError = ENOMEM;
    return nullptr;
  }
  if (!finder->FindNext(info)) {
    _lastError = finder->GetLastError();
    delete finder;
    return nullptr;
  }
  return finder;
}

// ---- process-wide handle

FsPointer::FsPointer() { fs_mutex.EnsureAllocatedMutex(true); }

// Counts itself like a new handle and needs nothing from the source, since the object is reached
// through fs_ptr.
FsPointer::FsPointer(const FsPointer&) { fs_mutex.EnsureAllocatedMutex(true); }

FsPointer::~FsPointer() { Finalize(); }

IFS* FsPointer::operator->() const {
  return cmn::sync::GetOrCreate(fs_ptr, *fs_mutex.GetMutex());
}

void FsPointer::Finalize() {
  // exchange leaves null behind, so a later handle creates a new object instead of using the
  // deleted one. Files and finders still open on the object are freed with it.
  if (fs_mutex.ReleaseMutex()) delete fs_ptr.exchange(nullptr, std::memory_order_acq_rel);
}

template <>
void Destroy<IFileFinder>(IFileFinder*& finder) {
  if (finder == nullptr) return;
  finder->Close();
  delete finder;
  finder = nullptr;
}

// The mount table stays read for the whole run.
static IProcMountsPtrBase<IProcMounts> static_ptr_to_my_singleton_IProcMounts;

}  // namespace fs
