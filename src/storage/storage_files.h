// storage_files.h
//
// What the key store leaves on disk: one JSON file per permanent value, named
// escape(type id) + "-" + escape(key) + ".json", a copy of each in "copy/", and the
// transaction marker "copy/_transaction.state" that tells which side holds the last complete
// batch. Operators read and edit these files, so names and texts here are fixed.
//
//   std::wstring name = Storage::MakeFileName(L"T", L"a/b:c");    // T-a.Sb.Cc.json
//   if (Storage::ReadMarker(copyFolder + L"_transaction.state") == Storage::MarkerState::Set) ...
//
// Values hold secrets (a database password), so folders are 0700 and files 0600.
// Plain functions; any thread.
#pragma once

#include <string>

namespace Storage {

extern const wchar_t KeyValueFileExt[];           // ".json"
extern const wchar_t CopyFolderPath[];            // "copy"
extern const wchar_t TransactionStateFileName[];  // "_transaction.state"
extern const char kMarkerSetText[];               // { "transaction": true }
extern const char kMarkerClearText[];             // { "transaction": false }
constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kPrivateFolderMode = 0700;

// The name of a value file, without folder; not reversible.
std::wstring MakeFileName(const std::wstring& typeId, const std::wstring& key);
std::wstring MakeErrFilePath(const std::wstring& path);  // path + ".err"

// False for names no value file may carry: a control character (U+0000-U+001F, U+007F) in
// the type id or key, or a file name over 255 bytes.
bool IsWritableName(const std::wstring& typeId, const std::wstring& key);

enum class MarkerState { Set, Clear, Missing };
// Set when the file is JSON with "transaction" true or a non-zero number; Missing when it cannot
// be read or is not JSON.
MarkerState ReadMarker(const std::wstring& path);

// Creates the folder and any missing parents with mode 0700, or takes a wider existing one
// down to 0700. False when the path is not a usable folder.
bool EnsurePrivateFolder(const std::wstring& folder);

}  // namespace Storage
