// confined_path.h
//
// Reaching a file below a folder by a client-given relative path without leaving the folder:
// the sub-folders are opened one by one with O_NOFOLLOW, so no link (in or out) is followed,
// and a last segment that is a link is refused. The result is the opened parent folder and a
// path through it ("/proc/self/fd/<n>/<leaf>") for the file layer, which takes paths.
//
//   ConfinedPath at;
//   ErrInfo err = OpenConfinedPath(root, key, /*createFolders=*/true, at);
//   if (err.IsOk()) record->SaveToFile(at.Path());
//
// Any thread; the object owns its descriptor.
#pragma once

#include <string>

#include "base/err_info.h"
#include "dbservice/files/internal/regular_file.h"

namespace VelmarDbService {

class ConfinedPath {
 public:
  ConfinedPath() = default;
  ~ConfinedPath();
  ConfinedPath(const ConfinedPath&) = delete;
  ConfinedPath& operator=(const ConfinedPath&) = delete;

  int Folder() const { return _folder; }
  const std::string& Leaf() const { return _leaf; }
  std::wstring Path() const;  // the leaf through the opened folder
  // The leaf opened for reading, a regular file only (so no FIFO or device holds the thread);
  // failures read as OpenConfinedPath's.
  ErrInfo OpenLeaf(const std::wstring& key, RegularFile& file) const;

 private:
  friend ErrInfo OpenConfinedPath(const std::wstring&, const std::wstring&, bool, ConfinedPath&);
  void _Reset(int folder);

  int _folder = -1;
  std::string _leaf;
};

// The root must be a folder other than "/"; with createFolders the root and the missing
// sub-folders are made. Failures read "open error: file "<key>"" with the system's code.
ErrInfo OpenConfinedPath(const std::wstring& root, const std::wstring& key, bool createFolders, ConfinedPath& out);

}  // namespace VelmarDbService
