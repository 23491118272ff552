// schedule_block.h
//
// Schedule blocks and the questions asked about them: the block with and without its database
// identity, the items of the per-block edit lock, the selection filter, the period of the
// unique-element query and the look-up by outside identity. Each converts to and from one JSON
// object; absent or ill-formed mandatory members read as 0 or empty, optional ones are strict.
//
//   ScheduleBlock block;
//   ErrInfo err = block.Deserialize(json);   // fails only on a mistyped optional member
//   block.Serialize(reply[L"block"]);
//
// Plain values: one thread at a time; the name tables are read-only after static start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/err_info.h"
#include "base/json_fields.h"
#include "base/json_value.h"

namespace VelmarDbServiceCommon {

// The field-table engine lives in base; the model keeps naming it as before.
namespace Fields = cmn::Fields;
using Fields::Bytes;
using Fields::EnumBinding;

enum class PlistBlockType : uint32_t { Undefined = 0, Block = 1, Pattern = 2 };
enum class BeginEditBlockState : uint32_t { Undefined = 0, Success = 1, SuccessBlockWasChanged = 2, Fail = 3 };
enum class ChangeType : uint32_t { Undefined = 0, Created = 1, Changed = 2, Deleted = 3 };

// The name, or empty for a value without one.
const std::wstring& PlistBlockTypeToStr(PlistBlockType value);
const std::wstring& BeginEditTypeToStr(BeginEditBlockState value);
const std::wstring& ChangeTypeToStr(ChangeType value);
// The value of the exact name, else the reading default.
PlistBlockType StrToPlistBlockType(std::wstring_view name);
BeginEditBlockState StrToBeginEditType(std::wstring_view name);
ChangeType StrToChangeType(std::wstring_view name);

inline constexpr EnumBinding<PlistBlockType> PlistBlockTypeString{
    PlistBlockType::Block, &PlistBlockTypeToStr, &StrToPlistBlockType};
inline constexpr EnumBinding<BeginEditBlockState> BeginEditTypeString{
    BeginEditBlockState::Undefined, &BeginEditTypeToStr, &StrToBeginEditType};
inline constexpr EnumBinding<ChangeType> ChangeTypeString{
    ChangeType::Undefined, &ChangeTypeToStr, &StrToChangeType};

// A block without database identity, as a client sends it to be created.
struct BaseScheduleBlock {
  uint32_t schedule_id = 0;
  int64_t block_date_time = 0;  // UTC milliseconds
  PlistBlockType plist_type = PlistBlockType::Block;
  std::wstring block_json;      // the content, a JSON text
  std::optional<uint32_t> pattern_id;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
  // "block_date_time" as UTC "%Y-%m-%d %H:%M:%S.mmm".
  std::string GetDateTimeFormat() const;
};

struct ScheduleBlock : BaseScheduleBlock {
  uint32_t block_id = 0;
  uint64_t time_stamp = 0;  // version stamp
  bool deleted = false;
  std::optional<uint32_t> total_elems;
  std::optional<std::wstring> ddb_owner;
  std::optional<uint32_t> ddb_id;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
  // No such block: identity, schedule, time, stamp and content all unset.
  bool IsEmpty() const;
  bool ContentExists() const { return !block_json.empty(); }
};

struct BeginEditBlockInfo {
  uint32_t schedule_id = 0;
  uint32_t block_id = 0;
  uint64_t time_stamp = 0;  // the stamp the client holds

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

struct BeginEditBlockResult {
  ScheduleBlock block;
  BeginEditBlockState result = BeginEditBlockState::Undefined;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);  // "Block not found" without "block"
};

struct EndEditBlockResult {
  uint32_t block_id = 0;
  uint64_t time_stamp = 0;  // the stamp after storing
  bool result = false;      // the block was stored

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

struct BlockFilter {
  uint32_t schedule_id = 0;
  PlistBlockType plist_type = PlistBlockType::Block;
  int64_t datetime_from = 0;  // UTC milliseconds
  int64_t datetime_to = 0;
  std::optional<uint32_t> pattern_id;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

struct UniqueElemsFilter {
  int64_t datetime_from = 0;  // UTC milliseconds
  int64_t datetime_to = 0;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

struct BlockDdbFilter {
  uint32_t schedule_id = 0;
  uint32_t ddb_id = 0;
  std::wstring ddb_owner;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

}  // namespace VelmarDbServiceCommon
