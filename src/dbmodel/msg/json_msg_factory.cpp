/*
 * Maps wire names to message constructors through a table that is built and sorted during
 * compilation. A lookup is a binary search over that table followed by a call of the found entry's
 * function, which allocates the message. Nothing is written after start-up, so lookups share no
 * changing state of their own.
 */
#include "dbmodel/msg/json_msg_factory.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "dbmodel/msg/messages.h"

namespace Network {
namespace {

// The name is a view of the class's static NameString, so it stays valid for the whole run and an
// entry owns nothing.
struct Entry {
  std::wstring_view name;
  JsonMsg* (*make)();
};

// Gives every message class a plain function of the same signature, which lets one table hold them
// all.
template <class M>
JsonMsg* Make() {
  return new M;
}

// Sorts by name, so the order of the classes in the list below is free; the binary search in
// CreateJsonMsg depends on this sorting.
template <class... M>
consteval auto Catalogue() {
  std::array<Entry, sizeof...(M)> table{Entry{M::NameString, &Make<M>}...};
  std::sort(table.begin(), table.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return table;
}

// Names and constructors are compile-time constants: usable before main, from any file.
// "subscribe_redundancy_state_result" stays out: a received one is not recognised.
constexpr auto kCatalogue = Catalogue<
    JsonMsgLogin, JsonMsgSuccessLoginResult, JsonMsgDbConnected, JsonMsgDbDisconnected, JsonMsgGetRedundancyMode,
    // schedule blocks
    JsonMsgScheduleBlockCreate, JsonMsgScheduleBlockCreateResult, JsonMsgScheduleBlocksCreate,
    JsonMsgScheduleBlockBeginEditRequest, JsonMsgScheduleBlockBeginEditResult, JsonMsgScheduleBlockEndEditRequest,
    JsonMsgScheduleBlockEndEditResult, JsonMsgScheduleBlockCancelEditRequest, JsonMsgSelectScheduleBlocks,
    JsonMsgSelectScheduleBlockByIds, JsonMsgScheduleBlockSelectResult, JsonMsgSelectScheduleBlocksInfo,
    JsonMsgSelectScheduleBlocksInfoResult, JsonMsgScheduleBlockDelete, JsonMsgSubscribe, JsonMsgSubscribeResult,
    JsonMsgUnSubscribe, JsonMsgBlockChange, JsonMsgSelectUniqueScheduleElems, JsonMsgSelectUniqueScheduleElemsResult,
    JsonMsgSelectScheduleDdbBlock, JsonMsgSelectScheduleDdbBlockResult,
    // schedule patterns
    JsonMsgSchedulePatternCreate, JsonMsgSchedulePatternCreateResult, JsonMsgSchedulePatternUpdate,
    JsonMsgSchedulePatternUpdateResult, JsonMsgSchedulePatternDelete, JsonMsgSelectSchedulePatterns,
    JsonMsgSchedulePatternSelectResult,
    // play log
    JsonMsgElemPlayInfoMsg, JsonMsgSubscribeElemPlayInfo, JsonMsgSubscribeElemPlayInfoResult,
    JsonMsgUnSubscribeElemPlayInfo, JsonMsgElemPlayInfoEvent,
    // networks, schedules, file ranges
    JsonMsgSelectNetworks, JsonMsgNetworksSelectResult, JsonMsgSelectSchedules, JsonMsgSchedulesSelectResult,
    JsonMsgDownloadFileRange, JsonMsgDownloadFileRangeResult,
    // stored settings
    JsonMsgUpdateSettings, JsonMsgUpdateSettingsResult, JsonMsgAppendSettings, JsonMsgAppendSettingsResult,
    JsonMsgSelectSettingsByKey, JsonMsgSelectSettingsByKeyResult, JsonMsgSettingsDelete, JsonMsgGetTimeModify,
    JsonMsgGetTimeModifyResult, JsonMsgIsSyncMaster, JsonMsgIsSyncMasterResult, JsonMsgSettingsSubscribe,
    JsonMsgSettingsSubscribeResult, JsonMsgSettingsUnSubscribe, JsonMsgSettingsChangedEvent,
    // service settings and redundancy state
    JsonMsgServiceSettings, JsonMsgServiceSettingsResult, JsonMsgRedundancyMode, JsonMsgGetRedundancyModeResult,
    JsonMsgRedundancyStateSubscribe, JsonMsgRedundancyStateUnSubscribe, JsonMsgRedundancyStateChangedEvent>();

// Must be raised together with the list when a message is added.
static_assert(kCatalogue.size() == 67);
// In a sorted table equal names stand side by side, so comparing neighbours finds every duplicate;
// with one, a class would be unreachable.
static_assert(std::adjacent_find(kCatalogue.begin(), kCatalogue.end(),
                                 [](const Entry& a, const Entry& b) { return a.name == b.name; }) ==
              kCatalogue.end());

}  // namespace

constinit JsonMsgFactory _globalJsonMsgFactory;

JsonMsgFactory* GetJsonBlockMsgFactory() { return &_globalJsonMsgFactory; }

JsonMsg* JsonMsgFactory::CreateJsonMsg(const std::wstring& name) {
  const std::wstring_view key(name);
  // Finds the first name not less than the key, which need not be the key itself. "login " with a
  // trailing blank lands on the entry after "login", "redundancy_state_changed_event", and the
  // equality test turns that into null. A key greater than every name gives end, which is tested
  // before the entry is read.
  const auto it = std::lower_bound(kCatalogue.begin(), kCatalogue.end(), key,
                                   [](const Entry& e, std::wstring_view k) { return e.name < k; });
  return it != kCatalogue.end() && it->name == key ? it->make() : nullptr;
}

}  // namespace Network
