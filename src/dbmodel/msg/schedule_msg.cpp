/*
 * Maps the network, schedule and file-range messages to their JSON keys through one field table
 * per message, held by its Description. The two list results demand their array and fail with the
 * given text if the key is absent, while the single members fall back to their defaults.
 */
#include "dbmodel/msg/schedule_msg.h"

namespace Network {
namespace {

using namespace VelmarDbServiceCommon::Fields;

using Networks = JsonMsgSelectNetworks;
using NetworksResult = JsonMsgNetworksSelectResult;
using Schedules = JsonMsgSelectSchedules;
using SchedulesResult = JsonMsgSchedulesSelectResult;
using Range = JsonMsgDownloadFileRange;
using RangeResult = JsonMsgDownloadFileRangeResult;

constexpr Field<NetworksResult> kNetworksResult[] = {Array<&NetworksResult::networks>(L"networks", L"Networks not found")};
constexpr Field<Schedules> kSchedules[] = {Member<&Schedules::network_id>(L"network_id")};
constexpr Field<SchedulesResult> kSchedulesResult[] = {
    Array<&SchedulesResult::schedules>(L"schedules", L"Schedules not found"),
};
constexpr Field<Range> kRange[] = {
    Member<&Range::file_path>(L"file_path"),
    Member<&Range::position_from>(L"position_from"),
    Member<&Range::size>(L"size"),
};
// Holds only the outcome of the read; the file's bytes are not a JSON member but travel as the
// message's attachment.
constexpr Field<RangeResult> kRangeResult[] = {
    Member<&RangeResult::read_state>(L"read_state"),
    Member<&RangeResult::total_file_size>(L"total_file_size"),
};

}  // namespace

// The false in each description here keeps "client_id" out of the written JSON, so clients of
// these messages must not expect it.
constinit const MsgDescription<Networks> Networks::Description{false, {}};
constinit const MsgDescription<NetworksResult> NetworksResult::Description{false, kNetworksResult};
constinit const MsgDescription<Schedules> Schedules::Description{false, kSchedules};
constinit const MsgDescription<SchedulesResult> SchedulesResult::Description{false, kSchedulesResult};
constinit const MsgDescription<Range> Range::Description{false, kRange};
constinit const MsgDescription<RangeResult> RangeResult::Description{false, kRangeResult};

}  // namespace Network
