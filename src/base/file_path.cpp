/*
 * Edits and takes apart path text in narrow and wide strings. Normalising turns backslashes into
 * "/", lets _Classify find the prefix that must survive, collapses dot segments after it and then
 * repairs what the removal left at the front. The UTF-8 forms of normalising, parent and last name
 * convert to wide text and back, while slash handling and splitting share templates that work on
 * either character type. The running module's name is read from /proc/self/exe and cut by
 * CutModuleName; its other forms call down to that one.
 */
#include "base/file_path.h"

#include <unistd.h>

#include <cstring>
#include <cwchar>

#include "base/utfconv.h"

namespace fs {
namespace {

// Tells the normaliser which repair is due after collapsing: Rooted may need its "/" back,
// Relative may need a leading "/" removed, and Unchanged stops before any collapsing.
enum class _PathKind { Unchanged, Network, Rooted, Drive, Relative };

// Where the scan of a normalised path starts, and what kind of path it is.
template <typename S>
_PathKind _Classify(const S& p, size_t& start) {
  using C = typename S::value_type;
  const size_t n = p.size();
  if ((n == 1 && p[0] == C('/')) || (n == 2 && p[1] == C(':'))) return _PathKind::Unchanged;
  if (n >= 3 && p[0] == C('/') && p[1] == C('/')) {
    // For //host/share/a the slashes are found at 6 and 12, so the scan starts at 13 and ".."
    // can't remove the share name.
    const size_t host = p.find(C('/'), 2);
    if (host == S::npos) return _PathKind::Unchanged;
    const size_t share = p.find(C('/'), host + 1);
    if (share == S::npos || share + 1 >= n) return _PathKind::Unchanged;
    start = share + 1;
    return _PathKind::Network;
  }
  if (p[0] == C('/')) {
    start = 1;
    return _PathKind::Rooted;
  }
  if (n >= 3 && p[1] == C(':')) {
    start = p[2] == C('/') ? 3 : 2;
    return start < n ? _PathKind::Drive : _PathKind::Unchanged;
  }
  start = 0;
  return _PathKind::Relative;
}

// Collapses "." and ".." segments from `pos` on; the text before `pos` is kept.
template <typename S>
void _CollapseDots(S& p, size_t pos) {
  using C = typename S::value_type;
  std::vector<size_t> kept;  // start positions of the segments that stayed
  while (pos < p.size()) {
    size_t end = p.find(C('/'), pos);
    if (end == S::npos) end = p.size();
    const size_t len = end - pos;
    const bool afterSlash = pos > 0 && p[pos - 1] == C('/');
    if (len == 1 && p[pos] == C('.')) {
      // The "/" before the dot goes with it, so pos then stands on the next segment: a/./b with
      // pos 2 becomes a/b, and p[2] is b.
      if (afterSlash) p.erase(pos - 1, 2);
      else p.erase(pos, 1);
    } else if (len == 2 && p[pos] == C('.') && p[pos + 1] == C('.') && !kept.empty()) {
      const size_t top = kept.back();
      kept.pop_back();
      // In /a/b/../c top is 3 and end is 7; erasing from 2 leaves /a/c, and pos 3 is the start of
      // c.
      const size_t from = (top > 0 && p[top - 1] == C('/')) ? top - 1 : top;
      p.erase(from, end - from);  // the "/" after ".." stays
      pos = top;
    } else {
      // A ".." with nothing before it to cancel stays in the text but isn't recorded, so a later
      // ".." can't cancel it: ../../a is kept whole.
      if (len != 2 || p[pos] != C('.') || p[pos + 1] != C('.')) kept.push_back(pos);
      pos = end + 1;
    }
  }
}

template <typename S>
S& _EnsureTrailingSlash(S& p) {
  using C = typename S::value_type;
  if (p.empty()) {
    p.push_back(C('/'));
    return p;
  }
  // A text of one NUL ends up empty here and gets no slash, unlike a text that was empty from the
  // start.
  if (p.back() == C('\0')) {
    p.pop_back();
    if (p.empty()) return p;
  }
  if (p.back() != C('/')) p.push_back(C('/'));
  return p;
}

template <typename S>
S& _EnsureNoTrailingSlash(S& p) {
  using C = typename S::value_type;
  if (!p.empty() && p.back() == C('\0')) p.pop_back();
  if (!p.empty() && p.back() == C('/')) p.pop_back();
  return p;
}

template <typename S>
std::vector<S> _SplitPath(const S& p, typename S::value_type separator) {
  std::vector<S> parts;
  size_t pos = 0;
  while (pos < p.size()) {
    size_t end = p.find(separator, pos);
    if (end == S::npos) end = p.size();
    parts.push_back(p.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

}  // namespace

char GetFilePathSlashChar() { return '/'; }
wchar_t GetFilePathSlashCharW() { return L'/'; }

int CompareFileNames(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b); }
int CompareFileNames(const char* a, const char* b) { return std::strcmp(a, b); }

std::wstring& EnsureNormalizedFilePath(std::wstring& path) {
  if (path.empty()) return path;
  for (auto& c : path)
    if (c == L'\\') c = L'/';
  size_t start = 0;
  const _PathKind kind = _Classify(path, start);
  if (kind == _PathKind::Unchanged) return path;
  _CollapseDots(path, start);
  // Collapsing /a/.. removes the root slash too, and ./a leaves /a, so each kind gets its own
  // repair.
  if (kind == _PathKind::Rooted && path.empty()) path = L"/";
  if (kind == _PathKind::Relative && !path.empty() && path[0] == L'/') path.erase(0, 1);
  return path;
}

std::string& EnsureNormalizedFilePath(std::string& path) {
  // A failed conversion throws before path is assigned, so the caller's text stays as it was.
  std::wstring wide = text::UTF8_UTF16(path);
  path = text::UTF16_UTF8(EnsureNormalizedFilePath(wide));
  return path;
}

std::wstring& EnsureTrailingSlash(std::wstring& path) { return _EnsureTrailingSlash(path); }
// The rvalue forms return a new string, since a reference to a temporary argument would dangle
// after the statement.
std::wstring EnsureTrailingSlash(std::wstring&& path) { return _EnsureTrailingSlash(path); }
std::string& EnsureTrailingSlash(std::string& path) { return _EnsureTrailingSlash(path); }
std::string EnsureTrailingSlash(std::string&& path) { return _EnsureTrailingSlash(path); }

std::wstring& EnsureNoTrailingSlash(std::wstring& path) { return _EnsureNoTrailingSlash(path); }
std::wstring EnsureNoTrailingSlash(std::wstring&& path) { return _EnsureNoTrailingSlash(path); }
std::string& EnsureNoTrailingSlash(std::string& path) { return _EnsureNoTrailingSlash(path); }
std::string EnsureNoTrailingSlash(std::string&& path) { return _EnsureNoTrailingSlash(path); }

std::wstring GetFileParentPathW(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::string GetFileParentPath(const std::string& path) {
  return text::UTF16_UTF8(GetFileParentPathW(text::UTF8_UTF16(path)));
}

std::wstring GetLastName(const std::wstring& path) {
  if (path.empty()) return {};
  if (path.back() == L'/') {
    if (path.size() < 2) return {};
    // Starts one before the trailing slash: for /a/b/ it finds 2, giving the single character at
    // 3. The size check above keeps size() - 2 from wrapping.
    const size_t before = path.rfind(L'/', path.size() - 2);
    if (before == std::wstring::npos) return {};
    return path.substr(before + 1, path.size() - 2 - before);
  }
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
}

std::string GetLastName(const std::string& path) {
  return text::UTF16_UTF8(GetLastName(text::UTF8_UTF16(path)));
}

std::vector<std::string> SplitPath(const std::string& path, char separator) {
  return _SplitPath(path, separator);
}

std::vector<std::wstring> SplitPath(const std::wstring& path, wchar_t separator) {
  return _SplitPath(path, separator);
}

std::string CutModuleName(const std::string& exePath, bool withFolder, bool withExtension) {
  const size_t dot = exePath.rfind('.');
  const size_t slash = exePath.rfind('/');
  size_t cut = exePath.size();
  // A "." inside a folder name is no extension.
  if (dot != std::string::npos && !withExtension && (slash == std::string::npos || slash < dot))
    cut = dot;
  // For /opt/srv/run.bin slash is 8 and cut is 12, so 3 characters from 9 give run.
  std::string result = (withFolder || slash == std::string::npos)
                           ? exePath.substr(0, cut)
                           : exePath.substr(slash + 1, cut - slash - 1);
  if (withFolder) EnsureNormalizedFilePath(result);
  return result;
}

void GetRunningModuleName(std::string& out, bool withFolder, bool withExtension,
                          unsigned long) {
  out.clear();
  char buffer[4096];
  // readlink adds no terminator, so the returned length bounds the string. On failure out stays
  // empty from the clear above.
  const ssize_t got = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (got <= 0) return;
  out = CutModuleName(std::string(buffer, static_cast<size_t>(got)), withFolder, withExtension);
}

std::string GetRunningModuleName(bool withFolder, bool withExtension, unsigned long flags) {
  std::string out;
  GetRunningModuleName(out, withFolder, withExtension, flags);
  return out;
}

void GetRunningModuleName(std::wstring& out, bool withFolder, bool withExtension,
                          unsigned long flags) {
  out = text::UTF8_UTF16(GetRunningModuleName(withFolder, withExtension, flags));
}

std::wstring GetRunningModuleNameW(bool withFolder, bool withExtension, unsigned long flags) {
  std::wstring out;
  GetRunningModuleName(out, withFolder, withExtension, flags);
  return out;
}

}  // namespace fs
