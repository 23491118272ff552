#include "diag/hardware_computation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/float_text.h"
#include "base/json_value.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"

namespace {

std::atomic<int64_t> g_seconds{0};
int64_t FakeSeconds() { return g_seconds.load(); }

bool Contains(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

// A /proc of our own: <root>/<pid>/statm and <root>/<pid>/fd.
class FakeProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seconds = 900 * 60;
    _pidFolder = _tmp.Path(std::to_string(getpid()));
    std::filesystem::create_directories(_pidFolder);
  }

  void WriteStatm(const std::string& text) { std::ofstream(_pidFolder + "/statm") << text; }

  std::unique_ptr<HardwareComputation> Make() {
    HardwareSources sources;
    sources.procRoot = _tmp.Root();
    sources.pageSize = 4096;
    sources.clock = &FakeSeconds;
    return std::make_unique<HardwareComputation>(sources);
  }

  testing_log::ScopedProcessLog _log;
  testing_fs::TempFolder _tmp;
  std::string _pidFolder;
};

TEST_F(FakeProcTest, MemoryFromStatm) {
  WriteStatm("x 4100 1700 7 0 9 0\n");
  auto hw = Make();
  hw->CalculateMem();
  EXPECT_EQ(hw->CurrentTotalMemory(), 16400u);
  EXPECT_EQ(hw->CurrentSharedMemory(), 6800u);
  EXPECT_EQ(hw->CurrentPrivateMemory(), 9600u);
  EXPECT_EQ(hw->GetMemoryLogRecord(),
            L"STATISTICS: Memory: total = 16400 kB, shared = 6800 kB, private = 9600 kB");

  WriteStatm("x 5000");  // two fields: the total alone, no error
  hw->CalculateMem();
  EXPECT_EQ(hw->CurrentTotalMemory(), 20000u);
  EXPECT_EQ(hw->CurrentSharedMemory(), 6800u);
  EXPECT_EQ(hw->CurrentPrivateMemory(), 9600u);
  EXPECT_TRUE(_log->Records().empty());
}

TEST_F(FakeProcTest, BadStatmIsLoggedAndChangesNothing) {
  const char* const bad[] = {
      "",
      "x",
      "x abc 1700",
      "x 4100 17x0",  // the total must not change when a later field is bad
      "x -5 3",
      "x 99999999999999999999 1",  // out of range
      "x 4100  +3",
      nullptr,  // the file is gone
  };
  for (const char* text : bad) {
    WriteStatm("x 100 40");
    auto hw = Make();
    hw->CalculateMem();
    _log->Clear();
    if (text) WriteStatm(text);
    else std::filesystem::remove(_pidFolder + "/statm");
    hw->CalculateMem();  // no exception reaches the caller
    const std::string shown = text ? text : "<missing>";
    EXPECT_EQ(hw->CurrentTotalMemory(), 400u) << shown;
    EXPECT_EQ(hw->CurrentSharedMemory(), 160u) << shown;
    EXPECT_EQ(hw->CurrentPrivateMemory(), 240u) << shown;
    const auto records = _log->Records();
    ASSERT_EQ(records.size(), 1u) << shown;
    const std::wstring what = text ? L"Error parsing file: " : L"Error reading file: ";
    EXPECT_TRUE(Contains(records[0], what + _tmp.PathW(std::to_string(getpid()) + "/statm"))) << records[0];
    EXPECT_TRUE(Contains(records[0], L"ErrState: Ok->Error, Info='HardwareComputation: ', ErrCount = 1"));
  }
}

TEST_F(FakeProcTest, RepeatedFailuresAreLoggedOnceAMinute) {
  auto hw = Make();
  for (int i = 0; i < 5; ++i) hw->CalculateMem();  // no statm at all
  EXPECT_EQ(_log->Records().size(), 1u);
  WriteStatm("x 1 1");
  hw->CalculateMem();  // a success reports nothing: the state stays failing
  std::filesystem::remove(_pidFolder + "/statm");
  g_seconds = 901 * 60;
  hw->CalculateMem();
  hw->CalculateMem();
  const auto records = _log->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(Contains(records[1], L"ErrState: Error->Error, Info='HardwareComputation: ', ErrCount = 6"))
      << records[1];
}

TEST_F(FakeProcTest, HandlesCountTheDescriptorFolder) {
  std::filesystem::create_directories(_pidFolder + "/fd");
  for (const char* name : {"0", "1", "2"}) std::ofstream(_pidFolder + "/fd/" + name) << "";
  auto hw = Make();
  hw->ReadHandles();
  const std::wstring expected = L"STATISTICS: PID " + std::to_wstring(getpid()) + L" Handles: 3";
  EXPECT_EQ(hw->GetHandlesLogRecord(), expected);
  EXPECT_TRUE(_log->Records().empty());

  std::filesystem::remove_all(_pidFolder + "/fd");
  hw->ReadHandles();  // logged, and the count stays
  EXPECT_EQ(hw->GetHandlesLogRecord(), expected);
  ASSERT_EQ(_log->Records().size(), 1u);
  EXPECT_TRUE(Contains(_log->Records()[0], L"Error reading folder: ")) << _log->Records()[0];
}

// Readings of times() played back in order: elapsed clock, system time, user time.
struct Reading {
  clock_t clock, system, user;
};

std::function<clock_t(tms*)> PlayBack(std::vector<Reading> readings) {
  auto index = std::make_shared<size_t>(0);
  return [readings, index](tms* t) {
    const Reading& r = readings[std::min(*index, readings.size() - 1)];
    ++*index;
    *t = tms{};
    t->tms_stime = r.system;
    t->tms_utime = r.user;
    return r.clock;
  };
}

std::unique_ptr<HardwareComputation> MakeWithTimes(std::vector<Reading> readings) {
  HardwareSources sources;
  sources.times = PlayBack(std::move(readings));
  sources.clock = &FakeSeconds;
  return std::make_unique<HardwareComputation>(sources);
}

TEST(HardwareCpuTest, SamplesAndSummary) {
  auto hw = MakeWithTimes({
      {100, 10, 20},  // the first reading, taken at construction
      {200, 20, 40},  // 30 ticks busy of 100: 30 %
      {200, 25, 45},  // the clock did not advance: 30 again
      {300, 24, 50},  // system time went back: 30 again
      {400, 24, 100},  // 50 of 100 since the last reading: 50 %
      {-1, 30, 110},  // times() failed: 50 again
  });
  EXPECT_EQ(hw->GetCpuLogRecord(), L"STATISTICS: CPU: NOT READY");
  const double expected[] = {30, 30, 30, 50, 50};
  for (double e : expected) {
    hw->CalculateCPU();
    EXPECT_DOUBLE_EQ(hw->CurrentCpu(), e);
  }
  EXPECT_DOUBLE_EQ(hw->MinCpu(), 30);
  EXPECT_DOUBLE_EQ(hw->MaxCpu(), 50);
  EXPECT_DOUBLE_EQ(hw->AverageCpu(), 38);
  EXPECT_EQ(hw->GetCpuLogRecord(), L"STATISTICS: CPU: avg = 38.0 %, min = 30.0 %, max = 50.0 %");

  hw->RestartCounting();
  EXPECT_EQ(hw->GetCpuLogRecord(), L"STATISTICS: CPU: NOT READY");
  EXPECT_DOUBLE_EQ(hw->AverageCpu(), 38);  // kept until the next sample
  hw->CalculateCpuMinMaxAverage(12.25);
  EXPECT_EQ(hw->GetCpuLogRecord(), L"STATISTICS: CPU: avg = 12.2 %, min = 12.2 %, max = 12.2 %");
}

TEST(HardwareCpuTest, IdleProcessKeepsTheTinyInitialMaximum) {
  auto hw = MakeWithTimes({{100, 5, 5}, {200, 5, 5}, {300, 5, 5}});
  hw->CalculateCPU();
  hw->CalculateCPU();
  EXPECT_EQ(hw->GetCpuLogRecord(), L"STATISTICS: CPU: avg = 0.0 %, min = 0.0 %, max = 0.0 %");
  // The smallest positive normal double, exactly as its text reads (a sample of 0 is not
  // larger), so the first real sample above 0 replaces it.
  JSON::Value parsed;
  ASSERT_TRUE(JSON::Value::Parse(std::wstring(L"2.2250738585072014e-308"), parsed));
  EXPECT_EQ(hw->MaxCpu(), static_cast<double>(parsed));
  EXPECT_EQ(hw->MaxCpu(), std::numeric_limits<double>::min());
  EXPECT_EQ(cmn::float2str(hw->MaxCpu()), "2.2250738585072014e-308");
  EXPECT_EQ(hw->MinCpu(), 0.0);
  hw->CalculateCpuMinMaxAverage(1e-300);
  EXPECT_EQ(hw->MaxCpu(), 1e-300);
}

// The resident size that ps reports for this process, in kB; 0 when ps cannot be run.
uint64_t PsResidentKb() {
  const std::string command = "ps -o rss= -p " + std::to_string(getpid());
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char buffer[64] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  pclose(pipe);
  return read ? std::strtoull(buffer, nullptr, 10) : 0;
}

TEST(HardwareRealProcTest, FiguresArePlausible) {
  testing_log::ScopedProcessLog log;
  auto hw = CreateHardwareComputation();
  hw->CalculateMem();
  hw->ReadHandles();
  const uint64_t ps = PsResidentKb();
  ASSERT_GT(ps, 0u) << "ps gave no figure";
  const double total = hw->CurrentTotalMemory();
  EXPECT_NEAR(total, static_cast<double>(ps), static_cast<double>(ps) * 0.1);
  EXPECT_LE(hw->CurrentSharedMemory(), hw->CurrentTotalMemory());
  EXPECT_EQ(hw->CurrentPrivateMemory(), hw->CurrentTotalMemory() - hw->CurrentSharedMemory());

  const std::wstring handles = hw->GetHandlesLogRecord();
  const size_t at = handles.rfind(L' ');
  EXPECT_GE(std::stoul(handles.substr(at + 1)), 3u) << handles;  // stdin, stdout, stderr at least

  // Keep a processor busy until this process's own time has moved 2 ticks (20 ticks of the
  // clock were not enough on a busy machine: the process may not run in them): the share is
  // above 0. A minute's deadline ends a process that never runs.
  tms t{};
  const clock_t start = times(&t);
  const clock_t used = t.tms_utime + t.tms_stime;
  hw->CalculateCPU();
  volatile uint64_t spin = 0;
  const long deadline = 60 * sysconf(_SC_CLK_TCK);
  for (clock_t now = start; (t.tms_utime + t.tms_stime - used < 2 || now == start) && now - start < deadline;)
    for (int i = 0; i < 1000; ++i, now = times(&t)) spin = spin + 1;
  hw->CalculateCPU();
  EXPECT_GT(hw->CurrentCpu(), 0.0);
  EXPECT_LE(hw->CurrentCpu(), 100.0 * static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)) + 1);
  EXPECT_TRUE(log->Records().empty());
}

}  // namespace
