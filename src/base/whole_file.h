// whole_file.h
//
// Whole-file reads and writes in one call through the file-system object, reported as an
// ErrInfo: empty on success, else an API error whose code is the system error code and whose
// text names the failed step and the file, e.g. open error: file "/x/a.json". Text files are
// UTF-8 without a byte-order mark.
//
//   std::string json;
//   ErrInfo err = fs::ReadWholeFile(L"/srv/storage/Config.json", json);
//   err = fs::WriteStringToFile(L"/srv/storage/Config.json", json);
//
// Replacing a file is atomic: the bytes go to a temporary file beside it, are synced and then
// renamed over it, so a crash or a full disk leaves the old or the new file, never a mix (a
// temporary file may be left behind after a crash). Appending writes in place.
// Conversions of paths and texts raise std::range_error on malformed input. Any thread; two
// writers of one file at a time are the callers' business.
#pragma once

#include <string>
#include <vector>

#include "base/err_info.h"
#include "base/memory_buffer.h"

namespace fs {

// With overwrite the file is replaced atomically (and always synced); without it the bytes are
// appended, created when missing, and synced only with flush. New files get 0644 before the
// umask; a replaced file keeps its permission bits.
ErrInfo WriteToFile(const wchar_t* path, const void* data, unsigned long size, bool overwrite,
                    bool flush);
ErrInfo WriteWholeFile(const wchar_t* path, const void* data, unsigned long size);

// The whole file; a file of 4 GiB or more, or one the system will not read in one request
// (about 2 GiB), fails with the read error and code 0.
ErrInfo ReadWholeFile(const wchar_t* path, MemoryBuffer& buffer);
ErrInfo ReadWholeFile(const wchar_t* path, std::string& bytes);
ErrInfo ReadWholeFile(const char* path, std::string& bytes);
ErrInfo ReadStringFromFile(const wchar_t* path, std::string& bytes);
ErrInfo ReadStringFromFile(const char* path, std::string& bytes);
// The bytes converted from UTF-8 (a leading byte-order mark becomes U+FEFF).
ErrInfo ReadStringFromFile(const wchar_t* path, std::wstring& text);
ErrInfo ReadStringFromFile(const char* path, std::wstring& text);

// Replace the file with the text: a const char* up to its NUL, a std::string whole, wide text
// as UTF-8 up to its first NUL.
ErrInfo WriteStringToFile(const wchar_t* path, const char* text);
ErrInfo WriteStringToFile(const wchar_t* path, const std::string& text);
ErrInfo WriteStringToFile(const wchar_t* path, const wchar_t* text);
ErrInfo WriteStringToFile(const wchar_t* path, const std::wstring& text);
ErrInfo WriteStringToFile(const char* path, const char* text);
ErrInfo WriteStringToFile(const char* path, const std::string& text);
ErrInfo WriteStringToFile(const char* path, const wchar_t* text);
ErrInfo WriteStringToFile(const char* path, const std::wstring& text);

// Appends all of the bytes or none: a failed write or flush cuts the file back to the length
// it had (a file the call created stays, empty). Errors as WriteToFile's append. A file it creates
// gets newFileAttribs (AttribOwnerOnly: 0600).
ErrInfo AppendWholeToFile(const wchar_t* path, const void* data, unsigned long size, bool flush,
                          unsigned newFileAttribs = 0);

// As WriteWholeFile; a new file gets exactly newFileMode (umask aside), a replaced one keeps its
// own bits.
ErrInfo WriteWholeFile(const wchar_t* path, const void* data, unsigned long size, unsigned newFileMode);

// Replaces and deletes files in phases, each made durable with one sync pass: stage the new
// bytes of every file of a phase in temporary files, sync them together, rename them over their
// files, then sync each touched folder once. Unrenamed temporaries go with the object.
//
//   fs::WholeFileGroup group(0600);
//   size_t a, b;
//   err = group.Stage(L"/s/a.json", data, size, a); ... group.Stage(L"/s/b.json", ..., b);
//   err = group.SyncStaged();
//   err = group.Rename(a); err = group.Rename(b); err = group.SyncFolders();
//
// One thread at a time.
class WholeFileGroup {
 public:
  explicit WholeFileGroup(unsigned newFileMode = 0644) : _newFileMode(newFileMode) {}
  ~WholeFileGroup();
  WholeFileGroup(const WholeFileGroup&) = delete;
  WholeFileGroup& operator=(const WholeFileGroup&) = delete;

  // Writes the bytes to a new temporary file beside path and starts its write-back.
  ErrInfo Stage(const wchar_t* path, const void* data, unsigned long size, size_t& ticket);
  // Every staged file not yet synced reaches the disk.
  ErrInfo SyncStaged();
  // The staged file of the ticket replaces its file; the folder is synced by SyncFolders.
  ErrInfo Rename(size_t ticket);
  // Deletes the file; a missing one is no error.
  ErrInfo Remove(const wchar_t* path);
  // Syncs each folder touched by Rename or Remove since the last call.
  ErrInfo SyncFolders();
  // Drops every temporary not yet renamed.
  void DiscardStaged();

 private:
  struct Staged {
    std::string target;
    std::string temp;
    bool pending = false;  // written, not yet synced
    bool renamed = false;
  };
  unsigned _newFileMode;
  std::vector<Staged> _staged;
  std::vector<std::string> _dirtyFolders;
};

}  // namespace fs
