// rmt_elem.h
//
// Remote-control commands carried by an element or an element block: command bytes with a
// name, a short name, an extra text, a start flag, a preroll value and destination names. The
// library stores them and never sends or runs them. Forms: JSON (the owner's "RMT"/"ELEM",
// one object or an array) and the legacy length-prefixed text of the "RmtList" column:
//
//   004Play001P00201ff1000001f4     name, short name, command bytes, at-start, preroll (%08x)
//
//   std::vector<std::shared_ptr<media::RmtElem>> list;
//   media::RmtListFromString(column, list);       // stops at the first damaged record
//
// Records and lists are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "media/library_init.h"

namespace media {

class RmtElem : private impl::LibraryInitTerm {
 public:
  RmtElem() = default;
  virtual ~RmtElem() = default;

  unsigned GetPreroll() const { return _preroll; }
  bool GetAtStart() const { return _atStart; }
  const std::vector<unsigned char>& GetCmd() const { return _cmd; }
  const std::wstring& GetExtStr() const { return _extStr; }
  const std::wstring& GetName() const { return _name; }
  const std::wstring& GetShName() const { return _shName; }

  void SetPreroll(unsigned preroll) { _preroll = preroll; }
  void SetAtStart(bool atStart) { _atStart = atStart; }
  void SetCmd(const std::vector<unsigned char>& cmd) { _cmd = cmd; }
  void SetExtStr(const std::wstring& text) { _extStr = text; }
  void SetName(const std::wstring& text) { _name = text; }
  void SetShName(const std::wstring& text) { _shName = text; }
  void Clear();

  // Two characters per byte as strtol reads base 16, an optional leading "0x"; a text without
  // a UTF-8 form gives no bytes.
  std::vector<unsigned char> HexToBytes(const std::wstring& hex) const;
  // Lower-case digits; no bytes give "" even with the prefix asked for.
  std::wstring BytesToHex(const std::vector<unsigned char>& bytes, bool prefix) const;

  // Missing or ill-typed members give their defaults; true.
  bool SetFromJson(const JSON::Value& json);
  void GetToJson(JSON::Value& json) const;
  // Bytes consumed, 0 when the record is damaged (fields read before stay assigned).
  size_t SetFromString(const std::string_view& text);
  // Names of 1000 UTF-8 bytes and more are cut to 999 (their count has three digits); a
  // record of 1000 command bytes or more, or with texts that have no UTF-8 form, has no text
  // form and gives "". Either is logged.
  std::string GetToString() const;

 private:
  bool _atStart = false;
  std::vector<unsigned char> _cmd;
  std::vector<std::wstring> _dstList;
  unsigned _preroll = 0;
  std::wstring _extStr;
  std::wstring _name;
  std::wstring _shName;
};

using RmtList = std::vector<std::shared_ptr<RmtElem>>;

std::shared_ptr<RmtElem> CreateRmtElemObject(const JSON::Value& json);
// owner["RMT"]["ELEM"]: an object is a list of one, an array replaces entries by index
// (undefined items keep theirs). False for a non-object owner, no or a non-object "RMT", or an
// item that is neither object nor undefined (entries before it are replaced).
bool RmtListFromJson(const JSON::Value& owner, RmtList& list);
// One record as an object, any other count as an array.
void RmtListToJson(JSON::Value& owner, const RmtList& list);
// Appends the records read up to the first damaged one.
void RmtListFromString(const std::string& text, RmtList& list);
// Appends the text form of every record.
void RmtListToString(const RmtList& list, std::string& text);

}  // namespace media
