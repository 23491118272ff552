#include "base/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fsapi.h"
#include "base/proc_mounts.h"
#include "base/utfconv.h"

namespace fs {
namespace {

constexpr unsigned long kMaxRequest = 0xFFFFFFFFul;  // counts of one request are 32-bit

ErrInfo& _Fail(ErrInfo& err, long code, const wchar_t* prefix, const wchar_t* path) {
  return err.ApiError(static_cast<unsigned>(code), std::wstring(prefix) + L"\"" + path + L"\"");
}

// The local file a replacement goes to: share paths mapped to their mount point, and a link
// followed to its file, so that the link stays a link.
std::string _ReplaceTarget(const wchar_t* path) {
  std::string target = text::UTF16_UTF8(path);
  IProcMountsPtrBase<IProcMounts> mounts;
  if (mounts->MountsExists()) {
    std::string local = target;
    try {
      target = mounts->GetLocalPath(local);
    } catch (const std::range_error&) {
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_symlink(target, ec)) return target;
  const auto real = std::filesystem::canonical(target, ec);
  return ec ? target : real.string();
}

// The target's folder (with its slash, empty for the working folder) and the start of its
// temporary names: ".<name>." with the name cut to 200 bytes.
std::pair<std::string, std::string> _TempPrefixFor(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1, 200);
  return {folder, "." + name + "."};
}

// A fresh name in the target's folder, hidden and with a suffix that no listing of the real
// files matches: ".<name>.<pid>.<n>.tmp".
std::string _TempPathFor(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const auto [folder, prefix] = _TempPrefixFor(target);
  return folder + prefix + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) +
         ".tmp";
}

// The process id in a temporary name of the target ("<pid>.<n>.tmp" after the prefix), or 0.
pid_t _TempOwner(const std::string& entry, const std::string& prefix) {
  if (entry.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string rest = entry.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 9) return 0;
  const std::string counter = rest.substr(dot + 1);
  if (counter.size() <= 4 || counter.compare(counter.size() - 4, 4, ".tmp") != 0) return 0;
  const auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(rest.substr(0, dot)) || !digits(counter.substr(0, counter.size() - 4))) return 0;
  return static_cast<pid_t>(std::stol(rest.substr(0, dot)));
}

// A writer killed mid-write leaves its temporary behind: remove the target's temporaries whose
// process is gone. Those of running processes, this one included, may still be in use.
void _RemoveStaleTemporaries(const std::string& target) {
  const auto [folder, prefix] = _TempPrefixFor(target);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t owner = _TempOwner(entry->d_name, prefix);
    if (owner <= 0 || owner == getpid()) continue;
    if (::kill(owner, 0) != 0 && errno == ESRCH) ::unlink((folder + entry->d_name).c_str());
  }
  ::closedir(dir);
}

// The replacement keeps the old file's permission bits and, where allowed, its owner.
void _KeepModeAndOwner(const std::string& target, const std::string& temp) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::chown(temp.c_str(), st.st_uid, st.st_gid) != 0) {
    // Only a privileged process may give the file away; an ordinary one owns both anyway.
  }
  ::chmod(temp.c_str(), st.st_mode & 07777);
}

// Makes the rename itself durable; a failure here cannot undo it, so it is not reported.
void _SyncFolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

ErrInfo& _Replace(ErrInfo& err, const wchar_t* path, const void* data, unsigned long size) {
  if (size > kMaxRequest) return _Fail(err, 0, L"write error: file ", path);
  const std::string target = _ReplaceTarget(path);
  // A file we may not write stays protected, as it was when files were written in place.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return _Fail(err, errno, L"open error: file ", path);
  _RemoveStaleTemporaries(target);
  std::string temp;
  std::unique_ptr<IFile> file;
  long code = 0;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp = _TempPathFor(target);
    file.reset(fsys->OpenFile(temp.c_str(), OpenWrite | OpenCreateNew, 0));
    code = file ? 0 : fsys->GetLastError();
    if (code != EEXIST) break;  // a leftover of another writer: try the next name
  }
  if (!file) return _Fail(err, code, L"open error: file ", path);

  // Every failure from here on drops the temporary file; the old file stays as it was.
  auto fail = [&](long failCode, const wchar_t* prefix) -> ErrInfo& {
    file.reset();
    fsys->DelFile(temp.c_str());
    return _Fail(err, failCode, prefix, path);
  };
  _KeepModeAndOwner(target, temp);
  unsigned written = 0;
  if (!file->Write(data, static_cast<unsigned>(size), written) || written != size)
    return fail(file->GetLastError(), L"write error: file ");
  // fsync before rename: a crash must leave the old or the new file, never a mix.
  if (!file->Flush()) return fail(file->GetLastError(), L"flush error: file ");
  if (file->Close() != 0) return fail(file->GetLastError(), L"close error: file ");
  if (!fsys->MovFile(temp.c_str(), target.c_str(), 0))
    return fail(fsys->GetLastError(), L"rename error: file ");
  file.reset();
  _SyncFolderOf(target);
  return err;
}

ErrInfo& _Append(ErrInfo& err, const wchar_t* path, const void* data, unsigned long size,
                 bool flush) {
  std::unique_ptr<IFile> file(fsys->OpenFile(path, OpenWrite, 0));
  if (!file) return _Fail(err, fsys->GetLastError(), L"open error: file ", path);
  if (!file->SetPointer(0, 2)) return _Fail(err, file->GetLastError(), L"SetPointer error: file ", path);
  if (size > kMaxRequest) return _Fail(err, 0, L"write error: file ", path);
  unsigned written = 0;
  if (!file->Write(data, static_cast<unsigned>(size), written) || written != size)
    return _Fail(err, file->GetLastError(), L"write error: file ", path);
  if (flush && !file->Flush()) return _Fail(err, file->GetLastError(), L"flush error: file ", path);
  if (file->Close() != 0) return _Fail(err, file->GetLastError(), L"close error: file ", path);
  return err;
}

// Opens the file and sizes it; the caller reads the returned file.
std::unique_ptr<IFile> _OpenForRead(ErrInfo& err, const wchar_t* path, unsigned long& size) {
  std::unique_ptr<IFile> file(fsys->OpenFile(path, OpenRead, 0));
  if (!file) {
    _Fail(err, fsys->GetLastError(), L"open error: file ", path);
  } else if (!file->GetSize(size)) {
    _Fail(err, file->GetLastError(), L"getsize error: file ", path);
    file.reset();
  } else if (size > kMaxRequest) {
    _Fail(err, 0, L"read error: file ", path);
    file.reset();
  }
  return file;
}

std::string _Utf8UpToNul(const std::wstring& text) {
  std::string bytes = text::UTF16_UTF8(text);
  bytes.resize(std::strlen(bytes.c_str()));
  return bytes;
}

}  // namespace

ErrInfo WriteToFile(const wchar_t* path, const void* data, unsigned long size, bool overwrite,
                    bool flush) {
  ErrInfo err("WriteToFile", __FILE__, __LINE__);
  return overwrite ? _Replace(err, path, data, size) : _Append(err, path, data, size, flush);
}

ErrInfo WriteWholeFile(const wchar_t* path, const void* data, unsigned long size) {
  return WriteToFile(path, data, size, true, true);
}

ErrInfo ReadWholeFile(const wchar_t* path, MemoryBuffer& buffer) {
  ErrInfo err("ReadWholeFile", __FILE__, __LINE__);
  unsigned long size = 0;
  std::unique_ptr<IFile> file = _OpenForRead(err, path, size);
  if (!file) return err;
  buffer.SetDataSize(size);
  unsigned got = 0;
  if (!file->Read(buffer.Data(), static_cast<unsigned>(size), got) || got != size)
    return _Fail(err, file->GetLastError(), L"read error: file ", path);
  buffer.SetDataSize(got);
  file->Close();
  return err;
}

ErrInfo ReadWholeFile(const wchar_t* path, std::string& bytes) {
  ErrInfo err("ReadWholeFile", __FILE__, __LINE__);
  bytes.clear();
  unsigned long size = 0;
  std::unique_ptr<IFile> file = _OpenForRead(err, path, size);
  if (!file) return err;
  bytes.resize(size);
  unsigned got = 0;
  if (size != 0 && (!file->Read(bytes.data(), static_cast<unsigned>(size), got) || got != size))
    return _Fail(err, file->GetLastError(), L"read error: file ", path);
  file->Close();
  return err;
}

ErrInfo ReadWholeFile(const char* path, std::string& bytes) {
  return ReadWholeFile(text::UTF8_UTF16(path).c_str(), bytes);
}

ErrInfo ReadStringFromFile(const wchar_t* path, std::string& bytes) {
  return ReadWholeFile(path, bytes);
}

ErrInfo ReadStringFromFile(const char* path, std::string& bytes) {
  return ReadWholeFile(path, bytes);
}

ErrInfo ReadStringFromFile(const wchar_t* path, std::wstring& text) {
  std::string bytes;
  ErrInfo err = ReadWholeFile(path, bytes);
  text = text::UTF8_UTF16(bytes);
  return err;
}

ErrInfo ReadStringFromFile(const char* path, std::wstring& text) {
  return ReadStringFromFile(text::UTF8_UTF16(path).c_str(), text);
}

ErrInfo WriteStringToFile(const wchar_t* path, const char* text) {
  return WriteWholeFile(path, text, std::strlen(text));
}

ErrInfo WriteStringToFile(const wchar_t* path, const std::string& text) {
  return WriteWholeFile(path, text.data(), text.size());
}

ErrInfo WriteStringToFile(const wchar_t* path, const wchar_t* text) {
  const std::string bytes = text::UTF16_UTF8(text);
  return WriteWholeFile(path, bytes.data(), bytes.size());
}

ErrInfo WriteStringToFile(const wchar_t* path, const std::wstring& text) {
  const std::string bytes = _Utf8UpToNul(text);
  return WriteWholeFile(path, bytes.data(), bytes.size());
}

ErrInfo WriteStringToFile(const char* path, const char* text) {
  return WriteStringToFile(text::UTF8_UTF16(path).c_str(), text);
}

ErrInfo WriteStringToFile(const char* path, const std::string& text) {
  return WriteStringToFile(text::UTF8_UTF16(path).c_str(), text);
}

ErrInfo WriteStringToFile(const char* path, const wchar_t* text) {
  return WriteStringToFile(text::UTF8_UTF16(path).c_str(), text);
}

ErrInfo WriteStringToFile(const char* path, const std::wstring& text) {
  return WriteStringToFile(text::UTF8_UTF16(path).c_str(), text);
}

ErrInfo AppendWholeToFile(const wchar_t* path, const void* data, unsigned long size, bool flush,
                          unsigned newFileAttribs) {
  ErrInfo err("AppendWholeToFile", __FILE__, __LINE__);
  std::unique_ptr<IFile> file(fsys->OpenFile(path, OpenWrite, newFileAttribs));
  if (!file) return _Fail(err, fsys->GetLastError(), L"open error: file ", path);
  unsigned long former = 0;
  if (!file->SetPointer(0, 2, former))
    return _Fail(err, file->GetLastError(), L"SetPointer error: file ", path);
  if (size > kMaxRequest) return _Fail(err, 0, L"write error: file ", path);
  // A fragment left behind would be followed by the whole payload on a retry.
  auto cutBack = [&](const wchar_t* prefix) -> ErrInfo& {
    const long code = file->GetLastError();
    if (file->SetPointer(former, 0)) file->SetEnd();
    return _Fail(err, code, prefix, path);
  };
  unsigned written = 0;
  if (!file->Write(data, static_cast<unsigned>(size), written) || written != size)
    return cutBack(L"write error: file ");
  if (flush && !file->Flush()) return cutBack(L"flush error: file ");
  if (file->Close() != 0) return _Fail(err, file->GetLastError(), L"close error: file ", path);
  return err;
}

}  // namespace fs

// Writes that name the mode of a new file, and the phased group writer.
namespace fs {
namespace {

std::string _FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash + 1);
}

void _NoteFolder(std::vector<std::string>& folders, const std::string& file) {
  const std::string folder = _FolderOf(file);
  for (const auto& f : folders)
    if (f == folder) return;
  folders.push_back(folder);
}

ErrInfo& _FailText(ErrInfo& err, long code, const wchar_t* prefix, const std::string& path) {
  return err.ApiError(static_cast<unsigned>(code),
                      std::wstring(prefix) + L"\"" + text::UTF8_UTF16(path) + L"\"");
}

}  // namespace

ErrInfo WriteWholeFile(const wchar_t* path, const void* data, unsigned long size, unsigned newFileMode) {
  WholeFileGroup group(newFileMode);
  size_t ticket = 0;
  ErrInfo err = group.Stage(path, data, size, ticket);
  if (err.IsOk()) err = group.SyncStaged();
  if (err.IsOk()) err = group.Rename(ticket);
  if (err.IsOk()) group.SyncFolders().Silent();  // the rename cannot be undone any more
  return err;
}

WholeFileGroup::~WholeFileGroup() { DiscardStaged(); }

void WholeFileGroup::DiscardStaged() {
  for (auto& s : _staged) {
    if (!s.renamed) ::unlink(s.temp.c_str());
    s.renamed = true;
    s.pending = false;
  }
}

ErrInfo WholeFileGroup::Stage(const wchar_t* path, const void* data, unsigned long size, size_t& ticket) {
  ErrInfo err("WholeFileGroup::Stage", __FILE__, __LINE__);
  Staged s;
  s.target = _ReplaceTarget(path);
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    s.temp = _TempPathFor(s.target);
    fd = ::open(s.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;  // EEXIST: a leftover of another writer, next name
  }
  if (fd < 0) return _Fail(err, errno, L"open error: file ", path);
  struct stat st;
  if (::stat(s.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    _KeepModeAndOwner(s.target, s.temp);
  } else {
    ::fchmod(fd, _newFileMode & 07777);
  }
  const char* bytes = static_cast<const char*>(data);
  unsigned long done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(s.temp.c_str());
      return _Fail(err, code, L"write error: file ", path);
    }
    done += static_cast<unsigned long>(n);
  }
  // Start the write-back now, so that the syncs of a whole phase overlap. The file is closed:
  // a phase may stage more files than a process may hold open.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(s.temp.c_str());
    return _Fail(err, code, L"close error: file ", path);
  }
  s.pending = true;
  ticket = _staged.size();
  _staged.push_back(std::move(s));
  return err;
}

// Syncs run side by side: the file system then commits them together, where one after the
// other each would wait for a commit of its own. Starting a thread costs more than a few syncs
// in turn, so a small group (one change's value and state) syncs on the calling thread alone.
ErrInfo WholeFileGroup::SyncStaged() {
  constexpr size_t kHelpersFrom = 8;
  constexpr size_t kMaxWidth = 16;
  ErrInfo err("WholeFileGroup::SyncStaged", __FILE__, __LINE__);
  std::vector<Staged*> pending;
  for (auto& s : _staged)
    if (s.pending) pending.push_back(&s);
  std::vector<int> codes(pending.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pending.size();) {
      const int fd = ::open(pending[i]->temp.c_str(), O_RDONLY | O_CLOEXEC);
      codes[i] = fd >= 0 && ::fdatasync(fd) == 0 ? 0 : errno;
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<std::thread> helpers;
  const size_t width = pending.size() < kHelpersFrom ? 1 : std::min(pending.size(), kMaxWidth);
  for (size_t t = 1; t < width; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  for (size_t i = 0; i < pending.size(); ++i) {
    pending[i]->pending = false;
    if (codes[i] != 0 && err.IsOk()) _FailText(err, codes[i], L"flush error: file ", pending[i]->target);
  }
  return err;
}

ErrInfo WholeFileGroup::Rename(size_t ticket) {
  ErrInfo err("WholeFileGroup::Rename", __FILE__, __LINE__);
  if (ticket >= _staged.size() || _staged[ticket].renamed || _staged[ticket].pending)
    return err.ApiError(static_cast<unsigned>(EINVAL), L"rename error: file not staged and synced");
  Staged& s = _staged[ticket];
  if (::rename(s.temp.c_str(), s.target.c_str()) != 0)
    return _FailText(err, errno, L"rename error: file ", s.target);
  s.renamed = true;
  _NoteFolder(_dirtyFolders, s.target);
  return err;
}

ErrInfo WholeFileGroup::Remove(const wchar_t* path) {
  ErrInfo err("WholeFileGroup::Remove", __FILE__, __LINE__);
  const std::string target = text::UTF16_UTF8(path);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return _Fail(err, errno, L"delete error: file ", path);
  _NoteFolder(_dirtyFolders, target);
  return err;
}

ErrInfo WholeFileGroup::SyncFolders() {
  ErrInfo err("WholeFileGroup::SyncFolders", __FILE__, __LINE__);
  std::vector<std::string> folders;
  folders.swap(_dirtyFolders);
  for (const auto& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return _FailText(err, errno, L"open error: folder ", folder);
    const bool synced = ::fsync(fd) == 0;
    const int code = errno;
    ::close(fd);
    if (!synced) return _FailText(err, code, L"flush error: folder ", folder);
  }
  return err;
}

}  // namespace fs
