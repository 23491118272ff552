/*
 * Converts remote-control commands between records, JSON and a compact text form, singly and as
 * lists. In the text form a record is a counted name field, a counted short name, a counted
 * command in hex, a start flag and an eight-digit hex preroll, with nothing between records.
 * SetFromString therefore returns how many bytes it used, and RmtListFromString moves on by that
 * number. Destinations travel only in the text form, inside the name field; JSON does not hold
 * them. A damaged record ends the reading of a text list, while a record that cannot be written is
 * logged and left out.
 */
#include "media/element/rmt_elem.h"

#include <cstdio>
#include <stdexcept>

#include "base/debug_log.h"
#include "base/utfconv.h"
#include "media/element/internal/hex_pieces.h"
#include "media/internal/json_read.h"

namespace media {

namespace {

// Counts of the text form have three digits.
constexpr size_t kMaxCount = 999;

void LogRecord(const std::string& text) { DbgLogRecord(cmn::ProcessDebugLog(), 0, text); }

// At most 999 bytes, cut before a UTF-8 continuation byte so the text stays whole characters.
bool CutToCount(std::string& text) {
  // Past this check text[kMaxCount] exists, so the loop below can look at the first byte to be cut
  // off.
  if (text.size() <= kMaxCount) return false;
  // If a three-byte character takes bytes 998 to 1000, byte 999 is a continuation byte and end
  // steps back to 998, which drops the whole character.
  size_t end = kMaxCount;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

std::string Counted(const std::string& text) {
  // Room for three digits and the NUL; callers have cut the text to 999 bytes. The count is in
  // bytes, not characters.
  char count[8];
  std::snprintf(count, sizeof count, "%03zu", text.size());
  return count + text;
}

// A fixed-width field read with scanf's rules; false when it runs past the end or does not
// read.
template <class T>
bool ScanField(std::string_view text, size_t& at, size_t width, const char* format, T& value) {
  // Relies on at never being past the end, as otherwise the unsigned subtraction would wrap. The
  // fields below keep this by checking before they advance.
  if (text.size() - at < width) return false;
  // sscanf needs a NUL-terminated string, which a view into the middle of the text is not.
  const std::string field(text.substr(at, width));
  at += width;
  return std::sscanf(field.c_str(), format, &value) == 1;
}

// A text field up to a NUL byte; false when it runs past the end.
bool TextField(std::string_view text, size_t& at, size_t length, std::string& value) {
  if (length > text.size() - at) return false;
  value = std::string(text.substr(at, length));
  // Without a NUL find gives npos and the size stays. The position still moves by the full length,
  // so the next field is found even when the text was shortened.
  value.resize(std::min(value.size(), value.find('\0')));
  at += length;
  return true;
}

// Name and destinations from "Name{DST=a,b}"; a brace without both "DST=" and '}' after it
// keeps the name only.
void SplitNameField(const std::string& field, std::string& name, std::vector<std::string>& dst) {
  // For "N{DST=a,b}" the brace is at 1, the key at 2 and the close at 9, so the list is the 3
  // characters from 6 on: "a,b".
  const size_t brace = field.find('{');
  name = field.substr(0, brace);
  if (brace == std::string::npos) return;
  const size_t key = field.find("DST=");
  const size_t close = field.find('}');
  // The last condition keeps the length computed below from going under zero.
  if (key == std::string::npos || close == std::string::npos || close < key + 4) return;
  std::string list = field.substr(key + 4, close - key - 4);
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    // For the last entry comma is npos, and substr cuts the huge length down to the end of the
    // list. An empty list, as in "{DST=}", still gives one empty destination.
    dst.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

void RmtElem::Clear() {
  _atStart = false;
  _cmd.clear();
  _dstList.clear();
  _preroll = 0;
  _extStr.clear();
  _name.clear();
  _shName.clear();
}

std::vector<unsigned char> RmtElem::HexToBytes(const std::wstring& hex) const {
  return impl::HexPiecesToBytes(hex, SIZE_MAX);
}

std::wstring RmtElem::BytesToHex(const std::vector<unsigned char>& bytes, bool prefix) const {
  if (bytes.empty()) return std::wstring();
  const std::wstring digits = impl::BytesToLowerHex(bytes.data(), bytes.size());
  return prefix ? L"0x" + digits : digits;
}

bool RmtElem::SetFromJson(const JSON::Value& json) {
  using impl::ReadMember;
  using impl::ReadText;
  Clear();
  // A value that is no object is no error: the record stays at its cleared defaults.
  if (json.Type() != JSON::Object) return true;
  _atStart = ReadMember<bool>(json, L"AtStart", false);
  _preroll = ReadMember<unsigned>(json, L"Preroll", 0u);
  // GetToJson writes the command with a "0x" prefix, while the text form has bare digits; both are
  // read through HexToBytes.
  _cmd = HexToBytes(ReadText(json, L"Cmd", L""));
  _extStr = ReadText(json, L"ExtStr", L"");
  _name = ReadText(json, L"Name", L"");
  _shName = ReadText(json, L"ShName", L"");
  return true;
}

void RmtElem::GetToJson(JSON::Value& json) const {
  json.Clear();
  json[L"AtStart"] = _atStart ? 1u : 0u;
  json[L"Preroll"] = _preroll;
  json[L"Cmd"] = BytesToHex(_cmd, true);
  json[L"ExtStr"] = _extStr;
  json[L"Name"] = _name;
  json[L"ShName"] = _shName;
}

// Returns the number of bytes used, or 0 for a damaged record. Fields are set as they are read and
// destinations are appended, so it expects a fresh record, as RmtListFromString gives it, and a
// failed one may be partly filled.
size_t RmtElem::SetFromString(const std::string_view& text) {
  size_t at = 0;
  int nameBytes = 0, shortBytes = 0, cmdBytes = 0;
  unsigned preroll = 0;
  std::string nameField, shortName, cmd;
  try {
    // "%3d" also reads a sign, so a field such as "-01" has to be refused before it is turned into
    // a size.
    if (!ScanField(text, at, 3, "%3d", nameBytes) || nameBytes < 0) return 0;
    if (!TextField(text, at, static_cast<size_t>(nameBytes), nameField)) return 0;
    std::string name;
    std::vector<std::string> dst;
    SplitNameField(nameField, name, dst);
    _name = text::UTF8_UTF16(name);
    for (const std::string& d : dst) _dstList.push_back(text::UTF8_UTF16(d));
    if (!ScanField(text, at, 3, "%3d", shortBytes) || shortBytes < 0) return 0;
    if (!TextField(text, at, static_cast<size_t>(shortBytes), shortName)) return 0;
    _shName = text::UTF8_UTF16(shortName);
    if (!ScanField(text, at, 3, "%3d", cmdBytes) || cmdBytes < 0) return 0;
    // The count is in command bytes, and each takes two hex digits: a count of 001 is followed by
    // two characters.
    if (static_cast<size_t>(cmdBytes) * 2 > text.size() - at) return 0;
    _cmd = HexToBytes(text::UTF8_UTF16(std::string(text.substr(at, cmdBytes * 2))));
    at += static_cast<size_t>(cmdBytes) * 2;
    if (at >= text.size()) return 0;
    // Only '1' means true; any other character is read as false.
    _atStart = text[at++] == '1';
    if (!ScanField(text, at, 8, "%8x", preroll)) return 0;
    _preroll = preroll;
  } catch (const std::range_error&) {
    return 0;  // a text that is not UTF-8: the record is damaged
  }
  return at;
}

// Name "N", short name "S", one command byte 0x0a, no start flag and preroll 16 give
// "001N001S0010a000000010". An empty result means that the record was left out.
std::string RmtElem::GetToString() const {
  // A larger count would need a fourth digit and shift every field after it. Names are cut to fit,
  // but a command is not shortened.
  if (_cmd.size() > kMaxCount) {
    LogRecord("remote-control command: " + std::to_string(_cmd.size()) +
              " command bytes do not fit the text form; the record is left out");
    return std::string();
  }
  std::string nameField, shortName;
  try {
    nameField = text::UTF16_UTF8(_name);
    if (!_dstList.empty()) {
      nameField += "{DST=";
      for (size_t i = 0; i < _dstList.size(); ++i)
        nameField.append(i ? "," : "").append(text::UTF16_UTF8(_dstList[i]));
      nameField += "}";
    }
    shortName = text::UTF16_UTF8(_shName);
  } catch (const std::range_error&) {
    LogRecord("remote-control command: a name has no UTF-8 form; the record is left out");
    return std::string();
  }
  // Kept in a variable so that both names are cut; with both calls in one condition, a cut name
  // field would skip the short name.
  const bool cutName = CutToCount(nameField);
  if (CutToCount(shortName) || cutName)
    LogRecord("remote-control command: a name of 1000 bytes or more is cut to 999");
  char tail[16];
  std::snprintf(tail, sizeof tail, "%c%08x", _atStart ? '1' : '0', _preroll);
  char cmdCount[8];
  std::snprintf(cmdCount, sizeof cmdCount, "%03zu", _cmd.size());
  return Counted(nameField) + Counted(shortName) + cmdCount +
         text::UTF16_UTF8(BytesToHex(_cmd, false)) + tail;
}

std::shared_ptr<RmtElem> CreateRmtElemObject(const JSON::Value& json) {
  auto record = std::make_shared<RmtElem>();
  // SetFromJson returns true on each of its paths, so the result here is a record even for JSON
  // that is no object.
  if (!record->SetFromJson(json)) return nullptr;
  return record;
}

bool RmtListFromJson(const JSON::Value& owner, RmtList& list) {
  if (owner.Type() != JSON::Object) return false;
  const JSON::Value* rmt = owner.Find(L"RMT");
  if (rmt == nullptr || rmt->Type() != JSON::Object) return false;
  const JSON::Value* elem = rmt->Find(L"ELEM");
  // An "RMT" object without "ELEM" is a valid empty list, unlike a missing "RMT", which gives
  // false.
  if (elem == nullptr) return true;
  // A lone command may stand as a plain object instead of an array, which is how RmtListToJson
  // writes a list of one.
  if (elem->Type() == JSON::Object) {
    list.push_back(CreateRmtElemObject(*elem));
    return true;
  }
  if (elem->Type() != JSON::Array || elem->ArraySize() == 0) return true;
  list.resize(elem->ArraySize());
  for (size_t i = 0; i < elem->ArraySize(); ++i) {
    const JSON::Value& item = (*elem)[i];
    // The slot is skipped but keeps its place, so a list that came in empty has a null pointer
    // there. The writers below check for null for this reason.
    if (item.Type() == JSON::Undefined) continue;
    // Records read before this item stay in the list.
    if (item.Type() != JSON::Object) return false;
    list[i] = CreateRmtElemObject(item);
  }
  return true;
}

void RmtListToJson(JSON::Value& owner, const RmtList& list) {
  if (owner.Type() != JSON::Object && owner.Type() != JSON::Undefined) return;
  const JSON::Value* rmt = owner.Type() == JSON::Object ? owner.Find(L"RMT") : nullptr;
  // Checked before the first write, so an "RMT" of another type is left untouched.
  if (rmt != nullptr && rmt->Type() != JSON::Object && rmt->Type() != JSON::Undefined) return;
  JSON::Value& elem = owner[L"RMT"][L"ELEM"];
  if (list.size() == 1) {
    elem.Clear();
    elem.SetTypeObject();
    // A null record leaves an empty object, which reads back as a record with default values.
    if (list[0]) list[0]->GetToJson(elem);
    return;
  }
  elem.Clear();
  elem.SetTypeArray();
  // Counts the records written, not the list positions, so null entries leave no gaps in the
  // array.
  size_t n = 0;
  for (const auto& record : list)
    if (record) record->GetToJson(elem[n++]);
}

void RmtListFromString(const std::string& text, RmtList& list) {
  for (size_t at = 0; at < text.size();) {
    auto record = std::make_shared<RmtElem>();
    const size_t used = record->SetFromString(std::string_view(text).substr(at));
    // Records have no separator to search for, so after a damaged one the start of the next is
    // unknown. Those already read stay in the list.
    if (used == 0) return;
    list.push_back(std::move(record));
    // A successful read uses at least 18 bytes, made up of three counts, the flag and the preroll,
    // so the loop always advances.
    at += used;
  }
}

void RmtListToString(const RmtList& list, std::string& text) {
  // Appends to text without clearing it. A record that GetToString leaves out adds nothing, so the
  // ones after it still read correctly.
  for (const auto& record : list)
    if (record) text += record->GetToString();
}

}  // namespace media
