/*
 * Builds the file names of stored values, reads the transaction marker and prepares private
 * folders. MakeFileName escapes the type id and the key separately, and IsWritableName measures
 * the name it returns, so the check and the real name cannot drift apart. A name or path that
 * cannot be converted to UTF-8 is reported through the result, as false or Missing, and not as an
 * exception. EnsurePrivateFolder first tries to create the folder and looks at an existing one
 * only when that fails.
 */
#include "storage/storage_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "base/json_value.h"
#include "base/utfconv.h"
#include "base/whole_file.h"

namespace Storage {

const wchar_t KeyValueFileExt[] = L".json";
const wchar_t CopyFolderPath[] = L"copy";
const wchar_t TransactionStateFileName[] = L"_transaction.state";
const char kMarkerSetText[] = "{ \"transaction\": true }";
const char kMarkerClearText[] = "{ \"transaction\": false }";

namespace {

// Characters that file systems, shells or archivers give a meaning of their own, and their escapes.
const wchar_t* _Escape(wchar_t c) {
  switch (c) {
    case L'"': return L".q";
    case L'%': return L".P";
    case L'\'': return L".a";
    case L'*': return L".A";
    case L',': return L".c";
    case L'/': return L".S";
    case L':': return L".C";
    case L';': return L".s";
    case L'?': return L".Q";
    case L'\\': return L".B";
    case L'^': return L".u";
    case L'`': return L".b";
    case L'~': return L".T";
    default: return nullptr;
  }
}

void _AppendEscaped(std::wstring& out, const std::wstring& text) {
  for (wchar_t c : text) {
    const wchar_t* escape = _Escape(c);
    if (escape) out += escape;
    else out += c;
  }
}

bool _HasControl(const std::wstring& text) {
  // The cast keeps a negative wchar_t, possible where that type is signed, from passing as a
  // control character.
  for (wchar_t c : text)
    if (static_cast<uint32_t>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::wstring MakeFileName(const std::wstring& typeId, const std::wstring& key) {
  std::wstring name;
  name.reserve(typeId.size() + key.size() + 32);
  _AppendEscaped(name, typeId);
  name += L'-';
  _AppendEscaped(name, key);
  name += KeyValueFileExt;
  return name;
}

std::wstring MakeErrFilePath(const std::wstring& path) { return path + L".err"; }

bool IsWritableName(const std::wstring& typeId, const std::wstring& key) {
  if (_HasControl(typeId) || _HasControl(key)) return false;
  try {
    return text::UTF16_UTF8(MakeFileName(typeId, key)).size() <= 255;
  } catch (const std::range_error&) {  // a lone surrogate or a code point beyond Unicode
    return false;
  }
}

MarkerState ReadMarker(const std::wstring& path) {
  // A store that was never written has no marker: that is no error to log.
  struct stat st;
  try {
    // Only ENOENT ends here. After another stat failure ParseFile still tries the file and
    // decides.
    if (::stat(text::UTF16_UTF8(path).c_str(), &st) != 0 && errno == ENOENT) return MarkerState::Missing;
  } catch (const std::range_error&) {
    return MarkerState::Missing;
  }
  JSON::Value marker;
  try {
    if (!JSON::Value::ParseFile(path, marker)) return MarkerState::Missing;
  } catch (const std::exception&) {
    return MarkerState::Missing;
  }
  const JSON::Value* flag = marker.Type() == JSON::Object ? marker.Find(L"transaction") : nullptr;
  if (flag == nullptr) return MarkerState::Clear;
  const auto type = flag->Type();
  // Checked before the conversion to bool, so that a string such as "true" gives Clear and is
  // never converted.
  if (type != JSON::Literal && type != JSON::Integer && type != JSON::Double) return MarkerState::Clear;
  return static_cast<bool>(*flag) ? MarkerState::Set : MarkerState::Clear;
}

namespace {

// Makes the folder and its missing parents, each 0700; true only when it made the folder.
bool _MakeFolders(const std::string& path) {
  if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) return true;
  // ENOENT is the one error that creating parents can cure. An existing path also gives false,
  // which the caller sorts out with stat.
  if (errno != ENOENT) return false;
  // Trailing slashes are skipped to find the real parent: for "/a/b//" end is 3 and slash is 2, so
  // the parent is "/a".
  const size_t end = path.find_last_not_of('/');
  const size_t slash = end == std::string::npos ? std::string::npos : path.find_last_of('/', end);
  if (slash == std::string::npos || slash == 0) return false;
  // The result is ignored because the second mkdir decides; the parent may have appeared in the
  // meantime.
  _MakeFolders(path.substr(0, slash));
  return ::mkdir(path.c_str(), kPrivateFolderMode) == 0;
}

}  // namespace

bool EnsurePrivateFolder(const std::wstring& folder) {
  std::string path;
  try {
    path = text::UTF16_UTF8(folder);
  } catch (const std::range_error&) {
    return false;
  }
  if (_MakeFolders(path)) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Group and other bits are cleared and owner bits stay as they were: 0755 becomes 0700.
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), (st.st_mode & 07777) & ~077u);
  return true;
}

}  // namespace Storage
