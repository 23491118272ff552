// The process the crash tests kill: it runs the scripted batches (mode "write") or only the
// start-up recovery (mode "recover") on a storage folder, and kills itself with SIGKILL just
// before its N-th file operation. After each finished batch it appends the batch count to the
// progress file, so the test knows which batches completed. Modes "fullspace" and "fullinodes"
// run on a tiny file system of their own (as non-root: on any folder, the staging seam playing
// the full disk) and check that batches failing for want of space change nothing and are
// written once space returns (exit code 0, else a message on stderr).
//
// A seventh argument "full" makes every file the filer stages fail with ENOSPC, for a full
// disk where none can be mounted.
//
//   velmar_storage_crash_child write /tmp/x/storage /tmp/x/progress 37 100
//   velmar_storage_crash_child recover /tmp/x/storage /tmp/x/progress 5 10 full
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "base/testing/recording_debug_log.h"
#include "storage/key_storage_filer.h"
#include "storage/testing/crash_script.h"
#include "storage/testing/locked_storage.h"

namespace {

std::map<std::string, std::string> FilesOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const char* sub : {"", "/copy"}) {
    for (const auto& e : std::filesystem::directory_iterator(folder + sub)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "full disk: %s\n", what);
  std::exit(10);
}

// Set while a non-root child plays the full disk through the filer's staging seam.
std::atomic<bool> g_seamFull{false};

// Fills the file system: one growing file, or empty files until no inode is left.
void Fill(const std::string& root, bool inodes) {
  if (::geteuid() != 0) {
    g_seamFull = true;
    return;
  }
  if (inodes) {
    for (int i = 0; i < 100000; ++i) {
      const int fd = ::open((root + "/i" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) return;
      ::close(fd);
    }
    return;
  }
  const int fd = ::open((root + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  const std::string block(1024, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

void Unfill(const std::string& root) {
  g_seamFull = false;
  if (::geteuid() != 0) return;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name == "filler" || name[0] == 'i') std::filesystem::remove(e.path());
  }
}

std::vector<Storage::SetValuesArgItem> Values(const wchar_t* name, int count) {
  std::vector<Storage::SetValuesArgItem> items;
  for (int i = 0; i < count; ++i)
    items.push_back({L"V" + std::to_wstring(i), storage_test::MakeValue(name + std::wstring(1000, L'x'), i)});
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "full")) return 2;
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
  if (argc == 7) hooks.stageError = [](const std::wstring&, unsigned long) { return ENOSPC; };
  else if (::geteuid() != 0) hooks.stageError = [](const std::wstring&, unsigned long) { return g_seamFull ? ENOSPC : 0; };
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
  auto waitBatches = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return batches >= n; });
  };
  if (mode == "fullspace" || mode == "fullinodes") {
    const std::string root = std::filesystem::path(folder).parent_path().string();
    Check(read, "first read");
    proxy->SetValues(Values(L"a", 1), nullptr);
    waitBatches(1);
    const auto before = FilesOf(folder);
    Fill(root, mode == "fullinodes");
    proxy->SetValues(Values(L"b", 2), nullptr);
    waitBatches(2);
    Check(FilesOf(folder) == before, "a failed batch changed the files");
    Check(store->GetValue<storage_test::ConfigValue>(L"V1") != nullptr, "values lost from memory");
    Unfill(root);
    proxy->SetAnyTypeValue(L"C", storage_test::MakeValue(L"c"), nullptr);
    waitBatches(3);
    filer->RemoveKeyStorage(0);
    auto again = Storage::CreateKeyStorage();
    Storage::KeyStorageFiler reader(hooks);
    reader.AddKeyStorage(again, dir.c_str(), (dir + L"/backup").c_str(), (dir + L"-edit").c_str(), again);
    Check(reader.ClearAndReadKeyStorage(0), "read after space returned");
    Check(again->GetSize() == 3, "not every value reached the disk");
    auto v2 = again->GetValue<storage_test::ConfigValue>(L"V1");
    Check(v2 && v2->name[0] == L'b', "the failed batch was not written later");
    return 0;
  }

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
