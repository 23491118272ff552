/*
 * Answers existence and folder questions and builds folder chains for narrow and wide paths
 * through one set of templates. A path becomes an OS path first: narrow text is taken as it
 * stands, wide text goes through UTF-8, and a failed conversion gives the same type as an unknown
 * file. Creation calls itself on the parent until it meets an existing folder, then makes the
 * missing ones on the way back.
 */
#include "base/path_status.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/utfconv.h"

namespace fs {
namespace {

namespace stdfs = std::filesystem;

// The OS path of a text; false when a wide path cannot be converted.
bool _ToOsPath(std::string_view path, stdfs::path& out) {
  out = stdfs::path(std::string(path));
  return true;
}

bool _ToOsPath(std::wstring_view path, stdfs::path& out) {
  try {
    out = stdfs::path(text::UTF16_UTF8(std::wstring(path)));
  } catch (const std::range_error&) {
    return false;
  }
  return true;
}

template <typename CharT>
bool _IsSeparator(CharT c) {
  return c == CharT('/') || c == CharT('\\');
}

template <typename CharT>
stdfs::file_type _TypeOf(std::basic_string_view<CharT> path) {
  stdfs::path osPath;
  if (!_ToOsPath(path, osPath)) return stdfs::file_type::none;
  std::error_code ec;
  return stdfs::status(osPath, ec).type();
}

}  // namespace

template <typename CharT>
bool IsFileSystemPathIsDirectoryT(std::basic_string_view<CharT> path) {
  return _TypeOf(path) == stdfs::file_type::directory;
}

template <typename CharT>
bool CreateFoldersForPathT(std::basic_string_view<CharT> path) {
  while (!path.empty() && _IsSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return false;
  // An existing folder ends the recursion. The test comes before the share rule, so a share root
  // that is already a folder still gives true.
  if (IsFileSystemPathIsDirectoryT(path)) return true;

  static constexpr CharT kSeparators[] = {CharT('/'), CharT('\\')};
  const auto split = path.find_last_of(kSeparators, path.npos, 2);
  // At split 0 the parent would be the empty text, which is refused, so "/a" goes straight to
  // creation.
  if (split != path.npos && split != 0) {
    // For "//nas/media" the split is 5 and the first slash after the host is 3 + 2 = 5, so it is
    // refused; "//nas/media/a" splits at 11 and goes on to its parent.
    if (path.size() > 1 && _IsSeparator(path[0]) && _IsSeparator(path[1])) {
      // Nothing can be made at a network host or directly at a share root.
      if (split <= 2 || split == FindFirstSlash(path.substr(2)) + 2) return false;
    }
    if (!CreateFoldersForPathT(path.substr(0, split))) return false;
  }
  stdfs::path osPath;
  if (!_ToOsPath(path, osPath)) return false;
  std::error_code ec;
  return stdfs::create_directory(osPath, ec) && !ec;
}

// The header only declares these templates, so other source files link against the instantiations
// made here.
template bool IsFileSystemPathIsDirectoryT<char>(std::string_view);
template bool IsFileSystemPathIsDirectoryT<wchar_t>(std::wstring_view);
template bool CreateFoldersForPathT<char>(std::string_view);
template bool CreateFoldersForPathT<wchar_t>(std::wstring_view);

bool IsFileSystemPathExists(const std::string_view& path) {
  const auto type = _TypeOf(path);
  return type != stdfs::file_type::not_found && type != stdfs::file_type::none;
}

bool IsFileSystemPathExists(const std::wstring_view& path) {
  const auto type = _TypeOf(path);
  return type != stdfs::file_type::not_found && type != stdfs::file_type::none;
}

bool IsFileSystemPathIsDirectory(const std::string_view& path) {
  return IsFileSystemPathIsDirectoryT(path);
}

bool IsFileSystemPathIsDirectory(const std::wstring_view& path) {
  return IsFileSystemPathIsDirectoryT(path);
}

bool CreateFoldersForPath(const std::string_view& path) { return CreateFoldersForPathT(path); }

bool CreateFoldersForPath(const std::wstring_view& path) { return CreateFoldersForPathT(path); }

}  // namespace fs
