/*
 * Tests the proxy and the thread-checking store inside a real brain. BrainTest supplies the brain,
 * and the cases take it through its stages: before Start, running, blocked and stopped. To force
 * abandoned calls, one test holds the brain thread on a future while the sync timeout is 30 ms;
 * foreign calls come from short-lived threads that are joined at once. Debug log records are
 * counted to see which calls timed out or were reported.
 */
#include "core/key_storage_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/wait_until.h"
#include "core/key_storage_self_check.h"
#include "core/testing/brain_fixture.h"
#include "storage/testing/test_values.h"

namespace {

using core_test::BrainTest;
using core_test::CountRecords;
using storage_test::ConfigValue;

std::shared_ptr<ConfigValue> Config(const wchar_t* name) {
  auto v = std::make_shared<ConfigValue>();
  v->name = name;
  return v;
}

// A prefix only, because the path and line that follow depend on the source. It has to match the
// text built by LogAssert and the condition string passed by SelfCheck.
const wchar_t kSelfCheckAssert[] = L"ASSERT(_storageQueueThreadId == cur_thread_id) Method=SelfCheck File='";

TEST_F(BrainTest, ProxyContextCallsDoNothing) {
  MakeAndInit();
  auto op = Storage::OperationInfo::CreateSystem(L"ctx");
  EXPECT_FALSE(brain->GetStorageProxy()->SetContext(op));
  EXPECT_EQ(brain->GetStorageProxy()->GetContext(), nullptr);
  { auto scope = brain->GetStorageProxy()->SetScopedContext(op); }
  // Asks the store itself, since the proxy's GetContext returns null in any case.
  EXPECT_EQ(brain->GetStorage()->GetContext(), nullptr);
}

TEST_F(BrainTest, ProxyRunsOnTheBrainThreadAndVisitorsMayCallItAgain) {
  MakeAndInit();
  auto proxy = brain->GetStorageProxy();
  proxy->SetAnyTypeValue(L"k", Config(L"v"), nullptr);  // before Start: inline
  EXPECT_EQ(proxy->GetSize(), 2u);                       // with "BaseBrainConfig"
  StartBrain();
  std::vector<std::wstring> seen;
  proxy->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase>) {
    auto again = proxy->GetAnyTypeValue(key);  // already on the brain thread: runs at once
    seen.push_back(key + (again ? L"+" : L"-"));
    return true;
  });
  // A plus sign means the nested read found its value, which shows that a call made inside a visit
  // does not wait for the busy brain thread.
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"BaseBrainConfig+", L"k+"}));
  std::vector<std::shared_ptr<const Storage::ValueBase>> values;
  EXPECT_TRUE(proxy->GetAnyTypeValuesByTypeId(values, storage_test::ConfigTypeId));
  // One of the two stored values has this type; the one under "BaseBrainConfig" does not.
  EXPECT_EQ(values.size(), 1u);
  std::vector<Storage::SetValuesArgItem> items;
  EXPECT_TRUE(proxy->GetValuesByTypeId(items, storage_test::ConfigTypeId));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].key, L"k");
  EXPECT_EQ(CountRecords(L"ASSERT("), 0u);

  // DeleteAllValues notifies and keeps the subscription.
  int notified = 0;
  const uint64_t id = proxy->SubscribeValueChangedByKey(L"k", [&](const auto&) { ++notified; });
  EXPECT_NE(id, 0u);
  proxy->DeleteAllValues();
  EXPECT_TRUE(proxy->IsEmpty());
  proxy->SetAnyTypeValue(L"k", Config(L"w"), nullptr);
  // One for the deletion of k and one for the new value w; the first set came before the
  // subscription.
  EXPECT_EQ(notified, 2);
  EXPECT_TRUE(proxy->UnsubscribeValueChanged(id));
}

TEST_F(BrainTest, GivenUpProxyCallsReturnTheirDefaultsAndRunLaterOnTheirOwnCopies) {
  Core::BrainTiming timing;
  timing.syncCallTimeout = std::chrono::milliseconds(30);
  MakeAndInit(timing);
  auto proxy = brain->GetStorageProxy();
  StartBrain();
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Keeps the brain thread busy until open is fulfilled, so that the calls below run into the 30
  // ms timeout.
  brain->DoVoidFuncAsync([opened] { opened.wait(); });
  // Shared and atomic, because a late visit would touch it on the brain thread after the block
  // below has ended.
  auto lateVisits = std::make_shared<std::atomic<int>>(0);
  {
    // One null element as a marker, to show that an abandoned call neither clears nor extends the
    // vector.
    std::vector<std::shared_ptr<const Storage::ValueBase>> values{nullptr};
    const std::wstring key = L"BaseBrainConfig";
    EXPECT_EQ(proxy->GetAnyTypeValue(key), nullptr);
    EXPECT_EQ(proxy->GetSize(), 0u);
    EXPECT_TRUE(proxy->IsEmpty());
    // Not 0: that is a valid id, the first subscription to any change.
    EXPECT_EQ(proxy->SubscribeAnyValueChanged([](const auto&) {}), Storage::kNoSubscription);
    EXPECT_FALSE(proxy->UnsubscribeValueChanged(1));
    EXPECT_FALSE(proxy->GetAnyTypeValuesByTypeId(values, L"BaseBrainConfig"));
    EXPECT_EQ(values.size(), 1u);  // left as it was
    EXPECT_FALSE(proxy->SetAnyTypeValue(L"late", Config(L"late"), nullptr));
    EXPECT_FALSE(proxy->SetValues({{L"late2", Config(L"late")}}, nullptr));
    int visits = 0;  // in this frame: a visit after the call returned would write into a dead frame
    proxy->ForEach([&visits, lateVisits](const std::wstring&, std::shared_ptr<const Storage::ValueBase>) {
      ++*lateVisits;
      ++visits;
      return true;
    });
    EXPECT_EQ(visits, 0);
  }  // every argument and result of the callers is gone now
  // One per abandoned call: GetAnyTypeValue, GetSize, IsEmpty, SubscribeAnyValueChanged,
  // UnsubscribeValueChanged, GetAnyTypeValuesByTypeId, SetAnyTypeValue, SetValues and ForEach.
  EXPECT_EQ(CountRecords(L"Reply timeout"), 9u);
  open.set_value();
  brain->DoVoidFuncSync([] {});  // the abandoned calls have run
  // The setter answered false, yet its queued closure stored the value from its own copies once
  // the thread was free.
  EXPECT_NE(brain->GetStorageProxy()->GetAnyTypeValue(L"late"), nullptr);
  EXPECT_EQ(lateVisits->load(), 0) << "a visitor ran after its caller had given up";
}

// An operator's edit that the brain refuses (it has stopped) stays for the next pass.
TEST_F(BrainTest, EditRefusedByTheBrainKeepsItsFile) {
  std::filesystem::create_directory(tmp.Path("storage-edit"));
  MakeAndInit();
  StartBrain();
  StopBrain();
  const std::string edit = tmp.Path("storage-edit/x.json");
  std::ofstream(edit) << Config(L"edited")->Serialize(nullptr);
  auto filer = std::dynamic_pointer_cast<Storage::KeyStorageFiler>(brain->GetStorageFiler());
  ASSERT_NE(filer, nullptr);
  int result = -1;
  // A separate thread is needed: after Stop, calls from the brain's controlling thread run at once
  // and would not be refused.
  std::thread([&] { result = filer->_EditKeyStorage(0); }).join();  // as the filer's worker would
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(std::filesystem::exists(edit));
  EXPECT_EQ(brain->GetStorage()->GetAnyTypeValue(L""), nullptr);
}

TEST_F(BrainTest, SelfCheckReportsForeignCallsOnlyWhileTheQueueRuns) {
  MakeAndInit();
  auto store = brain->GetStorage();
  auto foreignSize = [&] {
    uint64_t size = 0;
    std::thread([&] { size = store->GetSize(); }).join();
    return size;
  };
  EXPECT_EQ(foreignSize(), 1u);  // no thread set yet: silent
  EXPECT_EQ(CountRecords(L"ASSERT("), 0u);
  StartBrain();
  ASSERT_TRUE(testing_wait::WaitUntil([&] {
    brain->DoVoidFuncSync([] {});
    return true;
  }));
  EXPECT_EQ(foreignSize(), 1u);  // reported, and still answered
  EXPECT_EQ(core_test::RecordsStartingWith(kSelfCheckAssert).size(), 1u);
  std::vector<Storage::SetValuesArgItem> items;
  std::thread([&] { store->GetValuesByTypeId(items, L"BaseBrainConfig"); }).join();
  // KeyStorageSelfCheck does not override GetValuesByTypeId, so the check is reached further down,
  // and once.
  EXPECT_EQ(core_test::RecordsStartingWith(kSelfCheckAssert).size(), 2u);  // through ForEachWithType
  EXPECT_EQ(items.size(), 1u);
  StopBrain();
  EXPECT_EQ(foreignSize(), 1u);
  store->GetSize();
  // Still 2: after Stop neither the foreign call nor the one from this thread is reported.
  EXPECT_EQ(core_test::RecordsStartingWith(kSelfCheckAssert).size(), 2u);
}

}  // namespace
