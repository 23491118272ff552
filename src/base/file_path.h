// file_path.h
//
// Path text helpers: normalise a path, add or drop a trailing "/", take the parent or the last
// name, split into parts, compare names, and the running executable's own path. Text only: no
// file-system access except reading the executable's path. The normaliser collapses "." and
// ".." as text; it is no way to keep a path inside a folder.
//
//   std::wstring dir = fs::GetRunningModuleNameW(true, false, 0);   // /opt/srv/run
//   fs::EnsureNormalizedFilePath(path);                             // a/b/../c -> a/c
//
// The UTF-8 forms go through the wide ones and raise std::range_error on malformed UTF-8.
// Stateless: any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace fs {

char GetFilePathSlashChar();
wchar_t GetFilePathSlashCharW();

// Plain character-value comparison (wcscmp / strcmp): case-sensitive.
int CompareFileNames(const wchar_t* a, const wchar_t* b);
int CompareFileNames(const char* a, const char* b);

// Backslashes become "/", "." and ".." segments are collapsed; network (//host/share/...),
// drive (D:...) and rooted paths keep their prefix. Returns the argument.
std::wstring& EnsureNormalizedFilePath(std::wstring& path);
std::string& EnsureNormalizedFilePath(std::string& path);

// An empty path becomes "/"; one trailing NUL is dropped first.
std::wstring& EnsureTrailingSlash(std::wstring& path);
std::wstring EnsureTrailingSlash(std::wstring&& path);
std::string& EnsureTrailingSlash(std::string& path);
std::string EnsureTrailingSlash(std::string&& path);

// Drops one trailing NUL, then one trailing "/" ("/" itself becomes empty).
std::wstring& EnsureNoTrailingSlash(std::wstring& path);
std::wstring EnsureNoTrailingSlash(std::wstring&& path);
std::string& EnsureNoTrailingSlash(std::string& path);
std::string EnsureNoTrailingSlash(std::string&& path);

// Each part gets a trailing "/" (an empty part becomes "/"), the parts are concatenated and
// the last "/" is dropped: JoinPaths(dir, "certs", "json") is dir + "/certs/json".
template <typename... More>
std::string JoinPaths(const std::string& first, const More&... more) {
  std::string joined;
  for (std::string part : {first, std::string(more)...}) joined += EnsureTrailingSlash(std::move(part));
  return EnsureNoTrailingSlash(std::move(joined));
}
template <typename... More>
std::wstring JoinPaths(const std::wstring& first, const More&... more) {
  std::wstring joined;
  for (std::wstring part : {first, std::wstring(more)...}) joined += EnsureTrailingSlash(std::move(part));
  return EnsureNoTrailingSlash(std::move(joined));
}

// The text before the last "/"; empty when there is none (so /file gives "").
std::wstring GetFileParentPathW(const std::wstring& path);
std::string GetFileParentPath(const std::string& path);

// The last name (a trailing "/" ignored); empty for a text without "/".
std::wstring GetLastName(const std::wstring& path);
std::string GetLastName(const std::string& path);

// Parts between separators; a leading separator gives an empty first part, a trailing one no
// empty last part, and an empty text no parts.
std::vector<std::string> SplitPath(const std::string& path, char separator);
std::vector<std::wstring> SplitPath(const std::wstring& path, wchar_t separator);

// The executable's path or name from /proc/self/exe; empty when it cannot be read. Without
// the extension the text from the last "." of the last name is cut. The last argument is
// ignored.
void GetRunningModuleName(std::string& out, bool withFolder, bool withExtension, unsigned long);
std::string GetRunningModuleName(bool withFolder, bool withExtension, unsigned long);
void GetRunningModuleName(std::wstring& out, bool withFolder, bool withExtension, unsigned long);
std::wstring GetRunningModuleNameW(bool withFolder, bool withExtension, unsigned long);

// The name cut the way GetRunningModuleName cuts the executable's path.
std::string CutModuleName(const std::string& exePath, bool withFolder, bool withExtension);

}  // namespace fs
