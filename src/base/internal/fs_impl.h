// fs_impl.h
//
// The POSIX implementation behind fs::IFS: the object with its registry of open handles, the
// file and the folder finder. Only fsapi.cpp and the tests of the layer include this.
//
//   fs::implFS fsObject;                     // a private object, as the tests use it
//   fs::IFile* f = fsObject.OpenFile("a", fs::OpenRead, 0);
//
// The registry changes only under its mutex; a file or finder is used by one thread at a time.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/fsapi.h"

namespace fs {

class implFS;

// What a registered handle holds: its owner, its registry slot and its last error.
class OsFileHandle {
 public:
  static constexpr std::uint64_t kNoSlot = 0xFFFFFFFF;

  explicit OsFileHandle(implFS& owner);
  virtual ~OsFileHandle();
  OsFileHandle(const OsFileHandle&) = delete;
  OsFileHandle& operator=(const OsFileHandle&) = delete;

  bool isValid() const { return _slot != kNoSlot; }

 protected:
  friend class implFS;
  implFS& _owner;
  std::uint64_t _slot = kNoSlot;
  long _lastError = 0;
};

class implFile : public OsFileHandle, public IFile {
 public:
  implFile(implFS& owner, int fd) : OsFileHandle(owner), _fd(fd) {}
  ~implFile() override;

  long GetLastError() const override { return _lastError; }
  int Close() override;
  bool Read(void* buffer, unsigned size, unsigned& got) override;
  bool ReadAt(unsigned long offset, void* buffer, unsigned size, unsigned& got,
              bool keepPointer) override;
  bool Write(const void* data, unsigned size, unsigned& written) override;
  bool WriteAt(unsigned long offset, const void* data, unsigned size, unsigned& written,
               bool keepPointer) override;
  bool Flush() override;
  bool SetPointer(unsigned long offset, unsigned origin) override;
  bool SetPointer(unsigned long offset, unsigned origin, unsigned long& newPos) override;
  bool GetPointer(unsigned long& pos) override;
  bool GetSize(unsigned long& size) override;
  bool SetEnd() override;
  int Lock(bool) override { return 0; }
  int TryLock(bool) override { return 0; }
  int Unlock() override { return 0; }
  TimeVal GetLastWriteTime() override;
  FileTimeVal GetLastWriteTime64() override;
  bool GetFileTimes(TimeVal& change, TimeVal& access, TimeVal& modify) override;
  bool GetFileTimes64(FileTimeVal& change, FileTimeVal& access, FileTimeVal& modify) override;

 private:
  bool _Status(struct stat& st);  // fstat of a regular file or folder
  int _fd;
};

class implFileFinder : public OsFileHandle, public IFileFinder {
 public:
  implFileFinder(implFS& owner, DIR* dir, std::string folder)
      : OsFileHandle(owner), _dir(dir), _folder(std::move(folder)) {}
  ~implFileFinder() override;

  long GetLastError() const override { return _lastError; }
  int Close() override;
  bool FindNext(FindFileInfoW& info) override;
  bool FindNext(FindFileInfo& info) override;

  // Fills a record from the last entry found.
  void CopyOsFFdata2MyFFdata(FindFileInfo& info) const;

 private:
  DIR* _dir;
  std::string _folder;  // without a trailing "/"
  struct stat _status = {};
  std::string _entryName;
  bool _entryIsFolder = false;
};

class implFS : public IFS {
 public:
  implFS() = default;
  ~implFS() override;  // closes and frees every handle still registered
  implFS(const implFS&) = delete;
  implFS& operator=(const implFS&) = delete;

  bool DelFile(const wchar_t* path) override;
  bool DelFile(const char* path) override;
  bool CpyFile(const wchar_t* from, const wchar_t* to, bool failIfExists) override;
  bool MovFile(const wchar_t* from, const wchar_t* to, unsigned flags) override;
  bool MovFile(const char* from, const char* to, unsigned flags) override;
  bool CreateDir(const wchar_t* path) override;
  bool CreateDir(const char* path) override;
  bool RemoveDir(const wchar_t* path) override;
  bool RemoveDir(const char* path) override;
  bool SetFileAttribs(const wchar_t* path, unsigned bits) override;
  bool SetFileAttribs(const char* path, unsigned bits) override;
  unsigned GetFileAttribs(const wchar_t* path) override;
  unsigned GetFileAttribs(const char* path) override;
  long GetLastError() const override { return _lastError.load(); }
  IFile* OpenFile(const wchar_t* path, unsigned access, unsigned attribs) override;
  IFile* OpenFile(const char* path, unsigned access, unsigned attribs) override;
  IFileFinder* OpenFileFinder(const wchar_t* path, FindFileInfoW& info) override;
  IFileFinder* OpenFileFinder(const char* path, FindFileInfo& info) override;

  // Slot index of the handle, or kNoSlot when the table cannot grow.
  std::uint64_t RegisterHandle(OsFileHandle* handle);
  void UnregisterHandle(std::uint64_t slot);
  // For tests: the registry's next-free hint and number of live handles.
  std::uint64_t NextFreeHint() const;
  std::uint32_t HandleCount() const;

 private:
  bool _Result(bool ok);  // sets the last error from errno on failure, else 0

  mutable std::mutex _registryMutex;
  std::vector<OsFileHandle*> _handles;  // null is a free slot
  std::uint64_t _nextFree = 0;
  std::uint32_t _count = 0;
  std::atomic<long> _lastError{0};
};

// open(2) flags and permission bits of an OpenFile call; false for access 0.
bool OpenFlagsOf(unsigned access, unsigned attribs, int& flags, unsigned& mode);

}  // namespace fs
