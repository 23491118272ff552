// path_status.h
//
// Does a path exist, is it a folder, and make a folder with every missing folder above it.
// These go straight to the standard library, not through the file-system object, and take
// both "/" and "\" as separators.
//
//   if (!fs::CreateFoldersForPath(settingsFolder)) ...   // false also when it existed already
//                                                        // and was not made by this call
// Stateless: any thread. Two creators of one path race; the loser may see false.
#pragma once

#include <string>
#include <string_view>

namespace fs {

// True when the path names anything that exists (links followed); false on any error.
bool IsFileSystemPathExists(const std::string_view& path);
bool IsFileSystemPathExists(const std::wstring_view& path);

// True when the path names a folder (links followed); false on any error.
bool IsFileSystemPathIsDirectory(const std::string_view& path);
bool IsFileSystemPathIsDirectory(const std::wstring_view& path);

// Creates the folder and the missing folders above it. True when the folder existed at the
// start or this call created it; false for an empty path, "/", a network host or share root,
// or any failure (folders made before the failure stay).
bool CreateFoldersForPath(const std::string_view& path);
bool CreateFoldersForPath(const std::wstring_view& path);

// Position of the first "/" or "\" in the text; npos when there is none.
template <typename CharT>
unsigned long FindFirstSlash(std::basic_string_view<CharT> text) {
  const auto slash = text.find(CharT('/'));
  const auto back = text.find(CharT('\\'));
  return slash < back ? slash : back;  // npos is the largest value
}

template <typename CharT>
bool IsFileSystemPathIsDirectoryT(std::basic_string_view<CharT> path);
template <typename CharT>
bool CreateFoldersForPathT(std::basic_string_view<CharT> path);

}  // namespace fs
