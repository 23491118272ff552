// crash_script.h
//
// The scripted batches of the crash tests, shared by the child that is killed and the test that
// checks what it left: one value, a hundred values, changes and deletions, then single changes.
//
//   for (size_t b = 0; b < storage_test::kCrashBatches; ++b) store->SetValues(CrashBatch(b, 100), op);
//   auto expected = storage_test::CrashState(done, 100);   // key -> name after `done` batches
#pragma once

#include <map>
#include <string>
#include <vector>

#include "storage/testing/test_values.h"

namespace storage_test {

constexpr size_t kCrashBatches = 5;

// `size` values in the big batches: 100, or 10 for the exhaustive loops.
inline std::vector<Storage::SetValuesArgItem> CrashBatch(size_t batch, int size) {
  std::vector<Storage::SetValuesArgItem> items;
  auto key = [](int i) { return L"K" + std::to_wstring(i); };
  switch (batch) {
    case 0:
      items.push_back({key(0), MakeValue(L"b0")});
      break;
    case 1:
      for (int i = 1; i <= size; ++i) items.push_back({key(i), MakeValue(L"b1")});
      break;
    case 2:
      for (int i = 1; i <= size / 2; ++i) items.push_back({key(i), MakeValue(L"b2")});
      for (int i = size / 2 + 1; i <= size; ++i) items.push_back({key(i), nullptr});
      break;
    case 3:
      items.push_back({key(0), MakeValue(L"b3")});
      break;
    default:
      items.push_back({key(0), nullptr});
      items.push_back({key(1), MakeValue(L"b4")});
      break;
  }
  return items;
}

// Key -> name of every value once the first `done` batches are applied.
inline std::map<std::wstring, std::wstring> CrashState(size_t done, int size) {
  std::map<std::wstring, std::wstring> state;
  for (size_t b = 0; b < done && b < kCrashBatches; ++b) {
    for (const auto& item : CrashBatch(b, size)) {
      if (item.value) state[item.key] = static_cast<const ConfigValue&>(*item.value).name;
      else state.erase(item.key);
    }
  }
  return state;
}

}  // namespace storage_test
