/*
 * Converts schedule blocks, their edit requests and results, and the block filters to and from
 * JSON, and holds the names under which their enums travel. Each record has a field table that its
 * Serialize and Deserialize share. A full block is written in two steps, base members first and
 * its own second, into one flat object. Enum members go through bindings that lead to the name
 * tables at the top.
 */
#include "dbmodel/schedule_block.h"

#include "base/enum_convert.h"
#include "dbmodel/helpers.h"

namespace VelmarDbServiceCommon {

// These names are the wire form of the values. A new enum value needs a row here before it can be
// written or read by name.
const cmn::EnumConvert<PlistBlockType> PLIST_BLOCK_TYPE_CONV({
    {PlistBlockType::Undefined, L"Undefined"},
    {PlistBlockType::Block, L"Block"},
    {PlistBlockType::Pattern, L"Pattern"},
});
const cmn::EnumConvert<BeginEditBlockState> BEGIN_EDIT_TYPE_CONV({
    {BeginEditBlockState::Undefined, L"Undefined"},
    {BeginEditBlockState::Success, L"Success"},
    {BeginEditBlockState::SuccessBlockWasChanged, L"SuccessBlockWasChanged"},
    {BeginEditBlockState::Fail, L"Fail"},
});
const cmn::EnumConvert<ChangeType> CHANGE_TYPE_CONV({
    {ChangeType::Undefined, L"Undefined"},
    {ChangeType::Created, L"Created"},
    {ChangeType::Changed, L"Changed"},
    {ChangeType::Deleted, L"Deleted"},
});

// The three name functions return references, so the string must outlive the call; a text built
// locally would dangle.
const std::wstring& PlistBlockTypeToStr(PlistBlockType value) { return PLIST_BLOCK_TYPE_CONV.ToStr(value); }
const std::wstring& BeginEditTypeToStr(BeginEditBlockState value) { return BEGIN_EDIT_TYPE_CONV.ToStr(value); }
const std::wstring& ChangeTypeToStr(ChangeType value) { return CHANGE_TYPE_CONV.ToStr(value); }

// The fallback for an unknown name comes from the binding that the field tables also use, so a
// direct call and a message read agree on it.
PlistBlockType StrToPlistBlockType(std::wstring_view name) {
  return PLIST_BLOCK_TYPE_CONV.FromStr(name, PlistBlockTypeString.readDefault);
}
BeginEditBlockState StrToBeginEditType(std::wstring_view name) {
  return BEGIN_EDIT_TYPE_CONV.FromStr(name, BeginEditTypeString.readDefault);
}
ChangeType StrToChangeType(std::wstring_view name) {
  return CHANGE_TYPE_CONV.FromStr(name, ChangeTypeString.readDefault);
}

namespace {

using namespace Fields;

// Holds the keys common to all blocks. ScheduleBlock reaches them through its base class, so they
// are not repeated in its own table.
constexpr Field<BaseScheduleBlock> kBaseBlockFields[] = {
    Member<&BaseScheduleBlock::schedule_id>(L"schedule_id"),
    Member<&BaseScheduleBlock::block_date_time>(L"block_date_time"),
    Member<&BaseScheduleBlock::block_json>(L"block_json"),
    Enum<&BaseScheduleBlock::plist_type, &PlistBlockTypeString>(L"plist_type"),
    Member<&BaseScheduleBlock::pattern_id>(L"pattern_id"),
};

// Only what a full block adds to the base. A key listed in both tables would be handled twice on
// each pass.
constexpr Field<ScheduleBlock> kBlockFields[] = {
    Member<&ScheduleBlock::block_id>(L"block_id"),
    Member<&ScheduleBlock::time_stamp>(L"time_stamp"),
    Member<&ScheduleBlock::deleted>(L"deleted"),
    Member<&ScheduleBlock::total_elems>(L"total_elems"),
    Member<&ScheduleBlock::ddb_owner>(L"ddb_owner"),
    Member<&ScheduleBlock::ddb_id>(L"ddb_id"),
};

constexpr Field<BeginEditBlockInfo> kBeginEditInfoFields[] = {
    Member<&BeginEditBlockInfo::schedule_id>(L"schedule_id"),
    Member<&BeginEditBlockInfo::block_id>(L"block_id"),
    Member<&BeginEditBlockInfo::time_stamp>(L"time_stamp"),
};

// The block stands first on purpose: when it is missing, the read fails with "Block not found"
// before "result" is touched. With the rows swapped, the record would be left with a new result
// beside an old block.
constexpr Field<BeginEditBlockResult> kBeginEditResultFields[] = {
    Nested<&BeginEditBlockResult::block>(L"block", L"Block not found"),
    Enum<&BeginEditBlockResult::result, &BeginEditTypeString>(L"result"),
};

// Here "result" is a plain member, not a named state as in the result of beginning an edit.
constexpr Field<EndEditBlockResult> kEndEditResultFields[] = {
    Member<&EndEditBlockResult::block_id>(L"block_id"),
    Member<&EndEditBlockResult::time_stamp>(L"time_stamp"),
    Member<&EndEditBlockResult::result>(L"result"),
};

// "plist_type" uses the same binding as the block's own key, so a filter and the blocks it selects
// spell the type alike.
constexpr Field<BlockFilter> kBlockFilterFields[] = {
    Member<&BlockFilter::schedule_id>(L"schedule_id"),
    Enum<&BlockFilter::plist_type, &PlistBlockTypeString>(L"plist_type"),
    Member<&BlockFilter::datetime_from>(L"datetime_from"),
    Member<&BlockFilter::datetime_to>(L"datetime_to"),
    Member<&BlockFilter::pattern_id>(L"pattern_id"),
};

// Bounded by time alone: this filter carries no schedule.
constexpr Field<UniqueElemsFilter> kUniqueElemsFilterFields[] = {
    Member<&UniqueElemsFilter::datetime_from>(L"datetime_from"),
    Member<&UniqueElemsFilter::datetime_to>(L"datetime_to"),
};

constexpr Field<BlockDdbFilter> kBlockDdbFilterFields[] = {
    Member<&BlockDdbFilter::schedule_id>(L"schedule_id"),
    Member<&BlockDdbFilter::ddb_id>(L"ddb_id"),
    Member<&BlockDdbFilter::ddb_owner>(L"ddb_owner"),
};

}  // namespace

ErrInfo BaseScheduleBlock::Serialize(JSON::Value& out) const { return Write(*this, out, kBaseBlockFields); }
ErrInfo BaseScheduleBlock::Deserialize(const JSON::Value& in) { return Read(*this, in, kBaseBlockFields); }

std::string BaseScheduleBlock::GetDateTimeFormat() const {
  return Helpers::GetDateTimeFormatWithMs(block_date_time);
}

// Both steps write to the same object, so base keys and block keys end up side by side. If the
// base step fails, its error is returned and none of the block's own keys are added.
ErrInfo ScheduleBlock::Serialize(JSON::Value& out) const {
  ErrInfo err = BaseScheduleBlock::Serialize(out);
  if (!err.IsOk()) return err;
  return Write(*this, out, kBlockFields);
}

// Mirrors Serialize. A failure in the base part returns before block_id and the rest are read, so
// they keep their old values; a failure in the second part leaves the base members already
// replaced.
ErrInfo ScheduleBlock::Deserialize(const JSON::Value& in) {
  ErrInfo err = BaseScheduleBlock::Deserialize(in);
  if (!err.IsOk()) return err;
  return Read(*this, in, kBlockFields);
}

// Looks at five members only. The type, pattern_id, deleted, total_elems and the ddb members are
// not considered, so a block with nothing but ddb_id 5 still counts as empty. A member that should
// make a block non-empty has to be added here.
bool ScheduleBlock::IsEmpty() const {
  return block_id == 0 && schedule_id == 0 && block_date_time == 0 && time_stamp == 0 &&
         block_json.empty();
}

ErrInfo BeginEditBlockInfo::Serialize(JSON::Value& out) const { return Write(*this, out, kBeginEditInfoFields); }
ErrInfo BeginEditBlockInfo::Deserialize(const JSON::Value& in) { return Read(*this, in, kBeginEditInfoFields); }

ErrInfo BeginEditBlockResult::Serialize(JSON::Value& out) const { return Write(*this, out, kBeginEditResultFields); }

// A missing block leaves the record as it was; otherwise the nested block is read in place.
ErrInfo BeginEditBlockResult::Deserialize(const JSON::Value& in) {
  // Reading in place means that an error inside the nested block can leave it partly updated,
  // unlike a missing block.
  return Read(*this, in, kBeginEditResultFields);
}

ErrInfo EndEditBlockResult::Serialize(JSON::Value& out) const { return Write(*this, out, kEndEditResultFields); }
ErrInfo EndEditBlockResult::Deserialize(const JSON::Value& in) { return Read(*this, in, kEndEditResultFields); }

ErrInfo BlockFilter::Serialize(JSON::Value& out) const { return Write(*this, out, kBlockFilterFields); }
ErrInfo BlockFilter::Deserialize(const JSON::Value& in) { return Read(*this, in, kBlockFilterFields); }

ErrInfo UniqueElemsFilter::Serialize(JSON::Value& out) const { return Write(*this, out, kUniqueElemsFilterFields); }
ErrInfo UniqueElemsFilter::Deserialize(const JSON::Value& in) { return Read(*this, in, kUniqueElemsFilterFields); }

// The ddb keys have the same names as in a full block but belong to a separate table, so a renamed
// key must be changed in both.
ErrInfo BlockDdbFilter::Serialize(JSON::Value& out) const { return Write(*this, out, kBlockDdbFilterFields); }
ErrInfo BlockDdbFilter::Deserialize(const JSON::Value& in) { return Read(*this, in, kBlockDdbFilterFields); }

}  // namespace VelmarDbServiceCommon
