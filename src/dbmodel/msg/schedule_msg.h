// schedule_msg.h
//
// Listing the schedule networks and the schedules, and downloading a byte range of a file
// (the bytes travel as the result's attachment). None of these carries "client_id".
//
//   Network::JsonMsgDownloadFileRangeResult result;
//   result.Attachment = bytes; result.AttachmentSize = bytes.size();
//   result.read_state = bytes.size() == request.size;
//
// Plain messages: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbmodel/msg/json_msg_base.h"
#include "dbmodel/schedule.h"

namespace Network {

class JsonMsgSelectNetworks : public DescribedMsg<JsonMsgSelectNetworks> {
 public:
  static constexpr wchar_t NameString[] = L"select_networks";
  static const MsgDescription<JsonMsgSelectNetworks> Description;
};

class JsonMsgNetworksSelectResult : public DescribedMsg<JsonMsgNetworksSelectResult> {
 public:
  static constexpr wchar_t NameString[] = L"select_networks_result";
  static const MsgDescription<JsonMsgNetworksSelectResult> Description;
  std::vector<VelmarDbServiceCommon::ScheduleNetwork> networks;
};

class JsonMsgSelectSchedules : public DescribedMsg<JsonMsgSelectSchedules> {
 public:
  static constexpr wchar_t NameString[] = L"select_schedules";
  static const MsgDescription<JsonMsgSelectSchedules> Description;
  uint32_t network_id = 0;  // 0: every network
};

class JsonMsgSchedulesSelectResult : public DescribedMsg<JsonMsgSchedulesSelectResult> {
 public:
  static constexpr wchar_t NameString[] = L"select_schedules_result";
  static const MsgDescription<JsonMsgSchedulesSelectResult> Description;
  std::vector<VelmarDbServiceCommon::Schedule> schedules;
};

class JsonMsgDownloadFileRange : public DescribedMsg<JsonMsgDownloadFileRange> {
 public:
  static constexpr wchar_t NameString[] = L"download_file_range";
  static const MsgDescription<JsonMsgDownloadFileRange> Description;
  std::wstring file_path;
  uint64_t position_from = 0;  // as sent: the handler bounds the range
  uint64_t size = 0;
};

class JsonMsgDownloadFileRangeResult : public DescribedMsg<JsonMsgDownloadFileRangeResult> {
 public:
  static constexpr wchar_t NameString[] = L"download_file_range_result";
  static const MsgDescription<JsonMsgDownloadFileRangeResult> Description;
  bool read_state = false;  // the whole range was read
  uint64_t total_file_size = 0;
};

}  // namespace Network
