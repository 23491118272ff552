/*
 * Reads and writes a play-log record through one field table, used in both directions so that the
 * key names cannot drift apart. An empty optional member is left out when writing and an absent
 * key empties it when reading, so a default record's zeros do not survive reading {}.
 */
#include "dbmodel/play_log.h"

#include "base/json_fields.h"

namespace VelmarDbServiceCommon {
namespace {

using namespace cmn::Fields;
using R = ElemPlayLogInfo;

// Reading order: the mandatory members, then the optional ones.
constexpr Field<R> kPlayLogFields[] = {
    Member<&R::id>(L"id"),
    Member<&R::play_time>(L"play_time"),
    Member<&R::play_finished>(L"play_finished"),
    Member<&R::is_background_video>(L"is_background_video", Policy::Keep),
    Member<&R::ph_id>(L"ph_id"),
    Member<&R::schedule_id>(L"schedule_id"),
    Member<&R::mediaplan_pos_id>(L"mediaplan_pos_id"),
    Member<&R::mag_paket_id>(L"mag_paket_id"),
    Member<&R::booking_id>(L"booking_id"),
    Member<&R::block_time>(L"block_time"),
    Member<&R::elem_plan_start_time>(L"elem_plan_start_time"),
    Member<&R::ras_guid>(L"ras_guid"),
    Member<&R::ras_block_pos>(L"ras_block_pos"),
    Member<&R::ras_pos_in_block>(L"ras_pos_in_block"),
    Member<&R::play_size>(L"play_size"),
    Member<&R::block_id>(L"block_id"),
    Member<&R::elem_in_block_id>(L"elem_in_block_id"),
    Member<&R::player_id>(L"player_id"),
    Member<&R::play_block_id>(L"play_block_id"),
};

}  // namespace

ErrInfo ElemPlayLogInfo::Serialize(JSON::Value& out) const { return Write(*this, out, kPlayLogFields); }
// A failing member ends in an error but does not undo the ones read before it: with a bad
// "booking_id", "id" and "schedule_id" already hold their new values. Discard the record on
// failure.
ErrInfo ElemPlayLogInfo::Deserialize(const JSON::Value& in) { return Read(*this, in, kPlayLogFields); }

}  // namespace VelmarDbServiceCommon
