// The process the crash tests kill: it runs the scripted batches (mode "write") or only the
// start-up recovery (mode "recover") on a storage folder, and kills itself with SIGKILL just
// before its N-th file operation. After each finished batch it appends the batch count to the
// progress file, so the test knows which batches completed.
//
//   velmar_storage_crash_child write /tmp/x/storage /tmp/x/progress 37 100
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/testing/recording_debug_log.h"
#include "storage/key_storage_filer.h"
#include "storage/testing/crash_script.h"
#include "storage/testing/locked_storage.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const int size = std::atoi(argv[5]);
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  const long killAt = std::atol(argv[4]);
  const int progress = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0600);
  long operations = 0;
  bool counting = mode == "recover";
  std::mutex mutex;
  std::condition_variable cv;
  int batches = 0;

  Storage::KeyStorageFilerHooks hooks;
  hooks.debugLog = std::make_shared<testing_log::RecordingDebugLog>();
  hooks.idlePeriod = std::chrono::hours(1);
  hooks.fileOperation = [&] {
    if (counting && ++operations == killAt) ::raise(SIGKILL);
  };
  hooks.afterBatch = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++batches;
    cv.notify_all();
  };
  auto store = Storage::CreateKeyStorage();
  auto proxy = std::make_shared<storage_test::LockedStorage>(store);
  auto filer = std::make_shared<Storage::KeyStorageFiler>(hooks);
  const std::wstring dir(folder.begin(), folder.end());
  filer->AddKeyStorage(store, dir.c_str(), (dir + L"/backup").c_str(), (dir + L"-edit").c_str(), proxy);
  const bool read = filer->ClearAndReadKeyStorage(0);
  if (mode == "recover") return read ? 0 : 3;

  counting = true;
  for (size_t b = 0; b < storage_test::kCrashBatches; ++b) {
    proxy->SetValues(storage_test::CrashBatch(b, size), Storage::OperationInfo::CreateSystem(L"Crash"));
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return batches > static_cast<int>(b); });
    const std::string line = std::to_string(b + 1) + "\n";
    if (::write(progress, line.data(), line.size()) < 0) return 4;
  }
  filer->RemoveKeyStorage(0);
  return 0;
}
