/*
 * Converts schedule networks, schedules and schedule patterns to and from JSON. Each type has one
 * table of keys and members, and its Serialize and Deserialize pass that table to the shared Write
 * and Read, so a new member needs a row here to travel at all. The strings are the names on the
 * wire and must match what the other side uses.
 */
#include "dbmodel/schedule.h"

#include "base/json_fields.h"

namespace VelmarDbServiceCommon {
namespace {

using namespace cmn::Fields;

constexpr Field<ScheduleNetwork> kNetworkFields[] = {
    Member<&ScheduleNetwork::id>(L"id"),
    Member<&ScheduleNetwork::name>(L"name"),
    Member<&ScheduleNetwork::stamp>(L"stamp"),
};

constexpr Field<Schedule> kScheduleFields[] = {
    Member<&Schedule::id>(L"id"),
    Member<&Schedule::name>(L"name"),
    Member<&Schedule::user_name>(L"user_name"),
    Member<&Schedule::network_id>(L"network_id"),
    Member<&Schedule::stamp>(L"stamp"),
};

// The two dates are optional: an empty one is left out when writing, and a mistyped one fails the
// read. By then the rows above it have already been stored, so a bad "end_date" leaves a new id,
// name and start date in the pattern.
constexpr Field<SchedulePattern> kPatternFields[] = {
    Member<&SchedulePattern::id>(L"id"),
    Member<&SchedulePattern::schedule_id>(L"schedule_id"),
    Member<&SchedulePattern::name>(L"name"),
    Member<&SchedulePattern::start_date>(L"start_date"),
    Member<&SchedulePattern::end_date>(L"end_date"),
    Member<&SchedulePattern::month_num>(L"month_num"),
    Member<&SchedulePattern::week_num>(L"week_num"),
    Member<&SchedulePattern::week_day>(L"week_day"),
    Member<&SchedulePattern::day_or_month_num>(L"day_or_month_num"),
    Member<&SchedulePattern::time_stamp>(L"time_stamp"),
};

}  // namespace

ErrInfo ScheduleNetwork::Serialize(JSON::Value& out) const { return Write(*this, out, kNetworkFields); }
ErrInfo ScheduleNetwork::Deserialize(const JSON::Value& in) { return Read(*this, in, kNetworkFields); }
ErrInfo Schedule::Serialize(JSON::Value& out) const { return Write(*this, out, kScheduleFields); }
ErrInfo Schedule::Deserialize(const JSON::Value& in) { return Read(*this, in, kScheduleFields); }
ErrInfo SchedulePattern::Serialize(JSON::Value& out) const { return Write(*this, out, kPatternFields); }
ErrInfo SchedulePattern::Deserialize(const JSON::Value& in) { return Read(*this, in, kPatternFields); }

}  // namespace VelmarDbServiceCommon
