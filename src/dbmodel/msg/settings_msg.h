// settings_msg.h
//
// The stored-settings messages: write, append, read, delete and time-stamp a record, ask for
// the sync-master lease of a key, and watch a key's changes. A write carries its record's keys
// inline and picks the record's kind by "type".
//
//   Network::JsonMsgSelectSettingsByKeyResult result;
//   result.settings = record;        // may stay empty: the reply then holds no record
//
// Plain messages: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbmodel/cmn_settings.h"
#include "dbmodel/msg/db_service_event.h"
#include "dbmodel/msg/json_msg_base.h"

namespace Network {

using VelmarDbServiceCommon::RootSettings;
using VelmarDbServiceCommon::SettingStorageTypes;

class JsonMsgUpdateSettings : public DescribedMsg<JsonMsgUpdateSettings> {
 public:
  static constexpr wchar_t NameString[] = L"insert_or_update_settings_msg";
  static const MsgDescription<JsonMsgUpdateSettings> Description;
  bool with_data_notify = false;  // the change event carries the payload
  std::shared_ptr<RootSettings> settings;  // Serialize fails without one
};

class JsonMsgAppendSettings : public DescribedMsg<JsonMsgAppendSettings> {
 public:
  static constexpr wchar_t NameString[] = L"append_settings_msg";
  static const MsgDescription<JsonMsgAppendSettings> Description;
  bool with_data_notify = false;  // the change event carries the payload
  std::shared_ptr<RootSettings> settings;  // Serialize fails without one
};

class JsonMsgUpdateSettingsResult : public DescribedMsg<JsonMsgUpdateSettingsResult> {
 public:
  static constexpr wchar_t NameString[] = L"insert_or_update_settings_result";
  static const MsgDescription<JsonMsgUpdateSettingsResult> Description;
  uint64_t time_stamp = 0;
  bool result = false;
};

class JsonMsgAppendSettingsResult : public DescribedMsg<JsonMsgAppendSettingsResult> {
 public:
  static constexpr wchar_t NameString[] = L"append_settings_result";
  static const MsgDescription<JsonMsgAppendSettingsResult> Description;
  uint64_t time_stamp = 0;
  bool result = false;
};

class JsonMsgSelectSettingsByKey : public DescribedMsg<JsonMsgSelectSettingsByKey> {
 public:
  static constexpr wchar_t NameString[] = L"select_settings_by_key";
  static const MsgDescription<JsonMsgSelectSettingsByKey> Description;
  std::wstring key;
  bool is_text_data = true;  // a record on disk is read as text
  SettingStorageTypes storage_type = SettingStorageTypes::DbStorage;
};

class JsonMsgSelectSettingsByKeyResult : public DescribedMsg<JsonMsgSelectSettingsByKeyResult> {
 public:
  static constexpr wchar_t NameString[] = L"select_settings_by_key_result";
  static const MsgDescription<JsonMsgSelectSettingsByKeyResult> Description;
  std::shared_ptr<RootSettings> settings;  // empty: no such record
};

class JsonMsgSettingsDelete : public DescribedMsg<JsonMsgSettingsDelete> {
 public:
  static constexpr wchar_t NameString[] = L"delete_settings";
  static const MsgDescription<JsonMsgSettingsDelete> Description;
  std::wstring key;
  SettingStorageTypes storage_type = SettingStorageTypes::DbStorage;
};

class JsonMsgGetTimeModify : public DescribedMsg<JsonMsgGetTimeModify> {
 public:
  static constexpr wchar_t NameString[] = L"get_settings_time_modify";
  static const MsgDescription<JsonMsgGetTimeModify> Description;
  std::wstring key;
  SettingStorageTypes storage_type = SettingStorageTypes::DbStorage;
};

class JsonMsgGetTimeModifyResult : public DescribedMsg<JsonMsgGetTimeModifyResult> {
 public:
  static constexpr wchar_t NameString[] = L"get_settings_time_modify_result";
  static const MsgDescription<JsonMsgGetTimeModifyResult> Description;
  uint64_t TimeStamp = 0;
};

class JsonMsgIsSyncMaster : public DescribedMsg<JsonMsgIsSyncMaster> {
 public:
  static constexpr wchar_t NameString[] = L"is_mync_master_request";
  static const MsgDescription<JsonMsgIsSyncMaster> Description;
  std::wstring Key;
  std::wstring OwnerId;
  bool Force = false;  // take the lease even while another owner holds it
};

class JsonMsgIsSyncMasterResult : public DescribedMsg<JsonMsgIsSyncMasterResult> {
 public:
  static constexpr wchar_t NameString[] = L"is_mync_master_result";
  static const MsgDescription<JsonMsgIsSyncMasterResult> Description;
  bool IsResourceOwner = false;
};

class JsonMsgSettingsSubscribe : public DescribedMsg<JsonMsgSettingsSubscribe> {
 public:
  static constexpr wchar_t NameString[] = L"subscribe_settings_changes_request";
  static const MsgDescription<JsonMsgSettingsSubscribe> Description;
};

class JsonMsgSettingsSubscribeResult : public DescribedMsg<JsonMsgSettingsSubscribeResult> {
 public:
  static constexpr wchar_t NameString[] = L"subscribe_settings_changes_result";
  static const MsgDescription<JsonMsgSettingsSubscribeResult> Description;
  uint64_t handle_id = 0;
};

class JsonMsgSettingsUnSubscribe : public DescribedMsg<JsonMsgSettingsUnSubscribe> {
 public:
  static constexpr wchar_t NameString[] = L"unsubscribe_settings_changes_request";
  static const MsgDescription<JsonMsgSettingsUnSubscribe> Description;
  uint64_t handle_id = 0;
};

class JsonMsgSettingsChangedEvent : public DescribedMsg<JsonMsgSettingsChangedEvent> {
 public:
  static constexpr wchar_t NameString[] = L"settings_changed_event";
  static const MsgDescription<JsonMsgSettingsChangedEvent> Description;
  VelmarDbServiceCommon::SettingsEvent event;  // inline
};

}  // namespace Network
