// fsapi.h
//
// The file-system layer: one process-wide object behind fs::IFS deletes, copies and moves
// files, makes and removes folders, reads and sets permission bits, opens files (fs::IFile)
// and enumerates folders (fs::IFileFinder). Every path call has a wide and a UTF-8 form; paths
// under a mounted network share (//server/share/...) are mapped to the local mount point when
// a file is opened or copied.
//
//   fs::IFile* f = fs::fsys->OpenFile(L"/var/x.json", fs::OpenRead, 0);
//   if (!f) return fs::fsys->GetLastError();          // errno of the failed open
//   unsigned got = 0;
//   f->Read(buf, sizeof(buf), got);
//   delete f;                                         // the caller owns what it opened
//
// Failures give false, null or 0xFFFFFFFF, and GetLastError() holds the system error code.
// Including this header gives the source file its own static handle fs::fsys. Any thread may
// use the layer; the object's last error is shared by all threads, each file and finder has
// its own and is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/clocks.h"

namespace fs {

// OpenFile access word.
enum : unsigned {
  OpenRead = 0x1,
  OpenWrite = 0x2,
  OpenTruncate = 0x4,
  OpenExistingOnly = 0x8,
  OpenCreateNew = 0x10,
};

// OpenFile attribute word (permission bits of a file it creates), and the folder bit of
// FindFileInfo::attributes.
enum : unsigned {
  AttribReadOnly = 0x1,
  AttribExecute = 0x2,
  AttribOwnerOnly = 0x4,
  AttribAllWrite = 0x10,
  AttribFolder = 0x800,
};

struct FindFileInfo;
struct FindFileInfoW;

// Size, times and attributes of a folder entry, without its name.
struct FileDescription {
  std::uint64_t size = 0;
  TimeVal changeTime;
  TimeVal accessTime;
  TimeVal modifyTime;
  std::uint32_t attributes = 0;  // permission bits & 0775, plus AttribFolder

  FileDescription() = default;
  explicit FileDescription(const FindFileInfo& info);
  explicit FileDescription(const FindFileInfoW& info);
  void Clear() { *this = FileDescription(); }
};

struct FindFileInfo {
  std::uint64_t size = 0;
  TimeVal changeTime;
  TimeVal accessTime;
  TimeVal modifyTime;
  std::uint32_t attributes = 0;
  char name[512] = {};  // UTF-8

  void Clear() { name[0] = 0; }  // the name only
};

struct FindFileInfoW {
  std::uint64_t size = 0;
  TimeVal changeTime;
  TimeVal accessTime;
  TimeVal modifyTime;
  std::uint32_t attributes = 0;
  wchar_t name[512] = {};

  void Clear() { name[0] = 0; }  // the name only
};

// An open file. Counts are 32-bit per request; offsets are 64-bit.
class IFile {
 public:
  virtual ~IFile() = default;
  virtual long GetLastError() const = 0;
  // 0 or -1 from close(2); -1 without change on a file already closed.
  virtual int Close() = 0;
  // One read request; got is 0 at the end of the file, which is success.
  virtual bool Read(void* buffer, unsigned size, unsigned& got) = 0;
  virtual bool ReadAt(unsigned long offset, void* buffer, unsigned size, unsigned& got,
                      bool keepPointer) = 0;
  // Writes all bytes, continuing after partial writes; written counts also on failure.
  virtual bool Write(const void* data, unsigned size, unsigned& written) = 0;
  virtual bool WriteAt(unsigned long offset, const void* data, unsigned size,
                       unsigned& written, bool keepPointer) = 0;
  virtual bool Flush() = 0;  // fsync
  // origin 0 from the start, 1 from the current position, 2 from the end; the offset is a
  // signed 64-bit value. newPos is all ones on failure.
  virtual bool SetPointer(unsigned long offset, unsigned origin) = 0;
  virtual bool SetPointer(unsigned long offset, unsigned origin, unsigned long& newPos) = 0;
  virtual bool GetPointer(unsigned long& pos) = 0;
  virtual bool GetSize(unsigned long& size) = 0;  // all ones on failure
  virtual bool SetEnd() = 0;                      // cut or extend at the current position
  // No locking is done: these return 0.
  virtual int Lock(bool wait) = 0;
  virtual int TryLock(bool wait) = 0;
  virtual int Unlock() = 0;
  virtual TimeVal GetLastWriteTime() = 0;  // zero on failure
  virtual FileTimeVal GetLastWriteTime64() = 0;
  virtual bool GetFileTimes(TimeVal& change, TimeVal& access, TimeVal& modify) = 0;
  virtual bool GetFileTimes64(FileTimeVal& change, FileTimeVal& access, FileTimeVal& modify) = 0;
};

// Entries of one folder in the system's order, "." and ".." included. Entries that vanish
// between reading and status, and links to nothing, are skipped.
class IFileFinder {
 public:
  virtual ~IFileFinder() = default;
  virtual long GetLastError() const = 0;  // 0 after the last entry
  virtual int Close() = 0;
  virtual bool FindNext(FindFileInfoW& info) = 0;
  virtual bool FindNext(FindFileInfo& info) = 0;
};

class IFS {
 public:
  virtual ~IFS() = default;
  virtual bool DelFile(const wchar_t* path) = 0;  // a file or an empty folder
  virtual bool DelFile(const char* path) = 0;
  virtual bool CpyFile(const wchar_t* from, const wchar_t* to, bool failIfExists) = 0;
  virtual bool MovFile(const wchar_t* from, const wchar_t* to, unsigned flags) = 0;
  virtual bool MovFile(const char* from, const char* to, unsigned flags) = 0;
  virtual bool CreateDir(const wchar_t* path) = 0;  // one folder, 0775 before the umask
  virtual bool CreateDir(const char* path) = 0;
  virtual bool RemoveDir(const wchar_t* path) = 0;
  virtual bool RemoveDir(const char* path) = 0;
  virtual bool SetFileAttribs(const wchar_t* path, unsigned bits) = 0;  // chmod
  virtual bool SetFileAttribs(const char* path, unsigned bits) = 0;
  // Permission bits & 0775 of a file or folder; 0xFFFFFFFF on failure.
  virtual unsigned GetFileAttribs(const wchar_t* path) = 0;
  virtual unsigned GetFileAttribs(const char* path) = 0;
  virtual long GetLastError() const = 0;
  // Null on failure; access 0 gives null and leaves the last error as it was.
  virtual IFile* OpenFile(const wchar_t* path, unsigned access, unsigned attribs) = 0;
  virtual IFile* OpenFile(const char* path, unsigned access, unsigned attribs) = 0;
  // Opens the folder and delivers its first entry; null on failure.
  virtual IFileFinder* OpenFileFinder(const wchar_t* path, FindFileInfoW& info) = 0;
  virtual IFileFinder* OpenFileFinder(const char* path, FindFileInfo& info) = 0;
};

// Counted handle to the process-wide file-system object, created on first use.
class FsPointer {
 public:
  FsPointer();
  FsPointer(const FsPointer& other);
  FsPointer& operator=(const FsPointer&) { return *this; }
  ~FsPointer();

  IFS* operator->() const;
  // Drops the standing reference of the first handle; the object goes with the last handle.
  void Finalize();
};

// Closes and deletes a finder; the pointer becomes null.
template <class T>
void Destroy(T*& object);
template <>
void Destroy<IFileFinder>(IFileFinder*& finder);

// One handle per source file that includes this header.
static FsPointer fsys;

}  // namespace fs
