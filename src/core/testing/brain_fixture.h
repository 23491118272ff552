// brain_fixture.h
//
// Test helpers for the brain: the in-memory process log and a brain over a temporary storage
// root. Tests wait with testing_wait::WaitUntil.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "core/base_brain.h"
#include "diag/environment.h"

namespace core_test {

inline std::shared_ptr<testing_log::RecordingDebugLog> ProcessLog() {
  return std::dynamic_pointer_cast<testing_log::RecordingDebugLog>(Environment()->DebugLog());
}

// Records of the process log that begin with the prefix.
inline std::vector<std::wstring> RecordsStartingWith(const std::wstring& prefix) {
  std::vector<std::wstring> out;
  for (const auto& r : ProcessLog()->Records()) {
    if (r.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  }
  return out;
}

inline size_t CountRecords(const std::wstring& text) {
  size_t n = 0;
  for (const auto& r : ProcessLog()->Records()) n += r.find(text) != std::wstring::npos;
  return n;
}

inline Core::BaseBrainInfo InfoAt(const testing_fs::TempFolder& tmp) {
  Core::BaseBrainInfo info;
  info.storageRootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
  return info;
}

// A brain that tells the test when an event is queued and when Stop begins, so tests wait
// for those steps instead of sleeping.
class ObservedBrain : public Core::BaseBrain {
 public:
  using Core::BaseBrain::BaseBrain;
  using Core::BaseBrain::FireAsyncEvent;
  void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override {
    Core::BaseBrain::FireAsyncEvent(event);
    ++posted;
  }
  void Stop() override {
    stopping = true;
    Core::BaseBrain::Stop();
  }
  std::atomic<int> posted{0};
  std::atomic<bool> stopping{false};
};

// A brain over a fresh temporary root; Init, Start, Stop and Deinit on demand.
class BrainTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessLog()->Clear(); }
  void TearDown() override {
    if (brain) {
      if (started) brain->Stop();
      brain->Deinit();
      brain.reset();
    }
  }
  void Make(Core::BrainTiming timing = {}, Storage::KeyStorageFilerHooks hooks = {}) {
    auto made = std::make_unique<ObservedBrain>(InfoAt(tmp), std::move(hooks));
    observed = made.get();
    brain = std::move(made);
    brain->SetTiming(timing);
  }
  void MakeAndInit(Core::BrainTiming timing = {}) {
    Make(std::move(timing));
    ASSERT_TRUE(brain->Init().IsOk());
  }
  void StartBrain() {
    ASSERT_TRUE(brain->Start().IsOk());
    started = true;
  }
  void StopBrain() {
    brain->Stop();
    started = false;
  }

  testing_fs::TempFolder tmp;
  std::unique_ptr<Core::BaseBrain> brain;
  ObservedBrain* observed = nullptr;  // the brain made by Make
  bool started = false;
};

}  // namespace core_test
