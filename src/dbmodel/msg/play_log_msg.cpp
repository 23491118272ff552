/*
 * Describes the play-log messages by field tables that their static Description objects point to.
 * The report and the event spread their record's keys over the message itself, while the
 * subscription messages carry at most a handle.
 */
#include "dbmodel/msg/play_log_msg.h"

namespace Network {
namespace {

using namespace VelmarDbServiceCommon::Fields;

using Report = JsonMsgElemPlayInfoMsg;
using Subscribe = JsonMsgSubscribeElemPlayInfo;
using SubscribeResult = JsonMsgSubscribeElemPlayInfoResult;
using UnSubscribe = JsonMsgUnSubscribeElemPlayInfo;
using Event = JsonMsgElemPlayInfoEvent;

constexpr Field<Report> kReport[] = {Inline<&Report::info>()};
constexpr Field<SubscribeResult> kSubscribeResult[] = {Member<&SubscribeResult::handle_id>(L"handle_id")};
constexpr Field<UnSubscribe> kUnSubscribe[] = {Member<&UnSubscribe::handle_id>(L"handle_id")};
constexpr Field<Event> kEvent[] = {Inline<&Event::event>()};

}  // namespace

constinit const MsgDescription<Report> Report::Description{true, kReport};
// No members of its own, so the table is empty and only the common keys are read and written.
constinit const MsgDescription<Subscribe> Subscribe::Description{true, {}};
constinit const MsgDescription<SubscribeResult> SubscribeResult::Description{true, kSubscribeResult};
constinit const MsgDescription<UnSubscribe> UnSubscribe::Description{true, kUnSubscribe};
constinit const MsgDescription<Event> Event::Description{true, kEvent};

}  // namespace Network
