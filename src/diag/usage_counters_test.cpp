/*
 * Tests the usage counter manager directly, with a hand-set minute and a recording log, and then
 * the UsageCounter template through an Environment. The fixture routes the process log to a
 * StreamLog and counts how often the manager asks for the time. Tests of registration and counting
 * use a one-hour period, so the report thread stays asleep and adds no records. Tests of the
 * report use one millisecond, move the minute on and then wait for records or clock looks instead
 * of sleeping for a fixed time.
 */
#include "diag/usage_counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/testing/finishes_within.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/wait_until.h"

namespace {

using Records = std::vector<std::wstring>;
using testing_log::RecordingDebugLog;

// A test log whose streams can be switched off.
class StreamLog : public RecordingDebugLog {
 public:
  // The manager takes exactly 1 as off. The lock is needed because the report thread may ask while
  // a test switches a stream.
  int GetLogStreamState(const std::wstring& id) override {
    std::lock_guard<std::mutex> lock(_streamMutex);
    auto found = _off.find(id);
    return found != _off.end() && found->second ? 1 : 0;
  }
  void SwitchOff(const std::wstring& id) {
    std::lock_guard<std::mutex> lock(_streamMutex);
    _off[id] = true;
  }

 private:
  std::mutex _streamMutex;
  std::map<std::wstring, bool> _off;
};

// Installs a StreamLog as the process log for the test.
class UsageCounterTest : public ::testing::Test {
 protected:
  // The provider lambda captures nothing, so it reaches the log through the static g_log, which
  // must be set before the provider is installed.
  void SetUp() override {
    g_log = log;
    previous = cmn::SetProcessDebugLogProvider([] { return std::shared_ptr<IDebugLog>(g_log); });
  }
  void TearDown() override {
    cmn::SetProcessDebugLogProvider(previous);
    g_log.reset();
  }
  // Waits, polling, until the log holds at least n records.
  void WaitForRecords(size_t n) {
    // A failed ASSERT leaves only this helper, so the calling test goes on to its own checks.
    ASSERT_TRUE(testing_wait::WaitUntil([&] { return log->Records().size() >= n; })) << "fewer than " << n << " records";
  }

  static inline std::shared_ptr<StreamLog> g_log;
  std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
  cmn::ProcessDebugLogProvider previous = nullptr;
  // Waits until the report thread has looked at the clock `looks` more times. The thread reports
  // between two looks, so after two looks the report of the current minute, if any, is written.
  void WaitForClockLooks(int looks) {
    const int until = clockLooks.load() + looks;
    ASSERT_TRUE(testing_wait::WaitUntil([&] { return clockLooks.load() >= until; }))
        << "the report thread does not look at the clock";
  }

  std::atomic<int64_t> minute{100};
  std::atomic<int> clockLooks{0};
  // The manager's constructor also calls this once for its starting minute, so clockLooks is
  // already 1 before the thread first looks. The look is counted before the minute is read: a look
  // counted after a test sets the minute sees the new value.
  std::function<int64_t()> clock = [this] {
    ++clockLooks;
    return minute.load();
  };
};

TEST_F(UsageCounterTest, RegistrationCasesAndRecords) {
  cmn::UsageCounterManager manager(clock, std::chrono::hours(1));
  // Starts at 99 to show that registration itself zeroes the storage.
  int64_t first = 99;
  int64_t second = 0;
  int64_t duplicate = 0;
  volatile unsigned long firstIndex = 0;
  volatile unsigned long secondIndex = 0;
  volatile unsigned long duplicateIndex = 0;
  manager.RegisterCounter("MediaElem", &first, firstIndex);
  EXPECT_EQ(firstIndex, 1ul);
  EXPECT_EQ(first, 0);  // a new counter starts at 0
  manager.RegisterCounter("BaseSock", &second, secondIndex);
  EXPECT_EQ(secondIndex, 2ul);
  manager.IncrementCounter(1);
  manager.IncrementCounter(1);
  manager.DecrementCounter(2);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, -1);

  manager.RegisterCounter("MediaElem", &first, firstIndex);          // already registered
  manager.RegisterCounter("MediaElem", &duplicate, duplicateIndex);  // same name, index 0
  EXPECT_EQ(duplicateIndex, 1ul);
  // Index 2 belongs to BaseSock, so the manager resets it to 0 and then finds MediaElem by name at
  // 1. That one call writes two records, the mismatch and the duplicate.
  volatile unsigned long wrongIndex = 2;
  manager.RegisterCounter("MediaElem", &duplicate, wrongIndex);  // index of another name
  EXPECT_EQ(wrongIndex, 1ul);
  // With two counters registered, 5 is out of range. The message prints the zero-based slot, so 5
  // shows as [4] and the 3 below as [2].
  manager.IncrementCounter(5);
  manager.DecrementCounter(3);
  manager.IncrementCounter(0);           // not registered: nothing
  manager.IncrementCounter(~0ul);        // switched off: nothing
  EXPECT_EQ(log->Records(),
            (Records{L"<> RegisterCounter: Create usage counter \"MediaElem\" [1] = 0",
                     L"<> RegisterCounter: Create usage counter \"BaseSock\" [2] = 0",
                     L"<> RegisterCounter: Usage counter exists \"MediaElem\" [1] = 2",
                     L"<> RegisterCounter: Duplicate usage counter \"MediaElem\" [1] = 2",
                     L"<> RegisterCounter: Invalid usage counter index or name mismatch \"MediaElem\" [2]; reassign",
                     L"<> RegisterCounter: Duplicate usage counter \"MediaElem\" [1] = 2",
                     L"<> IncrementCounter: Invalid usage counter index [4]; increment ignored",
                     L"<> DecrementCounter: Invalid usage counter index [2]; decrement ignored"}));
  EXPECT_EQ(duplicate, 0);  // the first registration keeps its storage
}

TEST_F(UsageCounterTest, SwitchedOffStreamsRefuseCounting) {
  log->SwitchOff(L"counter.MediaElem");
  cmn::UsageCounterManager manager(clock, std::chrono::hours(1));
  int64_t storage = 0;
  volatile unsigned long index = 0;
  manager.RegisterCounter("MediaElem", &storage, index);
  EXPECT_EQ(index, ~0ul);
  manager.IncrementCounter(index);
  EXPECT_EQ(storage, 0);
  volatile unsigned long other = 0;
  // BaseSock's own stream is still on, so this refusal comes from the stream that covers all
  // counters.
  log->SwitchOff(L"UsageCounters-Stat");
  manager.RegisterCounter("BaseSock", &storage, other);
  EXPECT_EQ(other, ~0ul);
  EXPECT_TRUE(log->Records().empty());
}

TEST_F(UsageCounterTest, ReportsNonZeroCountsOncePerMinute) {
  cmn::UsageCounterManager manager(clock, std::chrono::milliseconds(1));
  int64_t a = 0, b = 0, c = 0;
  volatile unsigned long ia = 0, ib = 0, ic = 0;
  manager.RegisterCounter("A", &a, ia);
  manager.RegisterCounter("B", &b, ib);
  manager.RegisterCounter("C", &c, ic);
  manager.IncrementCounter(ia);
  manager.DecrementCounter(ic);
  // Drops the three registration records, so that the waits below count report records only.
  log->Clear();

  minute = 101;
  // Three records are the header, A at 1 and C at -1; B is at 0 and gets no line.
  WaitForRecords(3);
  EXPECT_EQ(log->Records(), (Records{L"<> Usage counter statistics <> ",
                                     L"STATISTICS: <> -- counter \"A\" = 1",
                                     L"STATISTICS: <> -- counter \"C\" = -1"}));
  // Same minute: nothing more. A minute with every count at 0: not even the header.
  manager.DecrementCounter(ia);
  // A went from 1 to 0 above, and this brings C from -1 to 0, so minute 102 has nothing to report.
  manager.IncrementCounter(ic);
  WaitForClockLooks(2);
  EXPECT_EQ(log->Records().size(), 3u);
  minute = 102;
  WaitForClockLooks(2);
  EXPECT_EQ(log->Records().size(), 3u);
}

TEST_F(UsageCounterTest, ThreadEndsWhenTheStreamIsOffAndDestructionStillCompletes) {
  auto manager = std::make_unique<cmn::UsageCounterManager>(clock, std::chrono::milliseconds(1));
  int64_t a = 0;
  volatile unsigned long ia = 0;
  manager->RegisterCounter("A", &a, ia);
  manager->IncrementCounter(ia);
  // Switched off only after registration, so the counter keeps its valid index and its count of 1.
  // The count must not be 0: the thread checks the stream only when it has lines to write.
  log->SwitchOff(L"UsageCounters-Stat");
  log->Clear();
  minute = 101;
  // The pass after this look holds the manager's lock, so the destruction below waits for it.
  WaitForClockLooks(1);
  manager.reset();
  EXPECT_TRUE(log->Records().empty());
}

TEST_F(UsageCounterTest, ImmediateDestructionStopsTheThread) {
  EXPECT_TRUE(testing_wait::FinishesWithin(testing_wait::kPatience, [] {
    for (int i = 0; i < 20; ++i) {
      // If the stop were missed, the join in the destructor would wait out the hour.
      cmn::UsageCounterManager manager([] { return int64_t{100}; }, std::chrono::hours(1));
    }
  })) << "a manager destroyed right after construction does not stop its thread";
}

// Counting takes no lock: counts stay exact while other threads count and new counters register.
TEST_F(UsageCounterTest, CountingWhileRegisteringStaysExact) {
  cmn::UsageCounterManager manager(clock, std::chrono::hours(1));
  int64_t shared = 0;
  volatile unsigned long index = 0;
  manager.RegisterCounter("Shared", &shared, index);
  // Sized once and never grown, because the manager keeps pointers to the elements. With the
  // shared counter this makes 201 registrations, which need four blocks of 64 slots, so blocks are
  // added while the other threads count.
  std::vector<int64_t> others(200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&manager, &index] {
      for (int i = 0; i < 2000; ++i) {
        manager.IncrementCounter(index);
        // Odd passes cancel themselves, so each thread adds 2000 - 1000 = 1000 and the four
        // together 4000.
        if (i % 2) manager.DecrementCounter(index);
      }
    });
  }
  threads.emplace_back([&manager, &others] {
    for (size_t i = 0; i < others.size(); ++i) {
      volatile unsigned long other = 0;
      // The name is a temporary that ends with this statement; the manager keeps its own copy in
      // the descriptor.
      manager.RegisterCounter(("Other" + std::to_string(i)).c_str(), &others[i], other);
      manager.IncrementCounter(other);
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(__atomic_load_n(&shared, __ATOMIC_RELAXED), 4 * 1000);
  EXPECT_TRUE(std::all_of(others.begin(), others.end(), [](int64_t n) { return n == 1; }));
}

struct Counted {
  cmn::UsageCounter<Counted> counter{"Counted"};
};

TEST(UsageCounterClassTest, InstancesAreCountedThroughTheEnvironment) {
  Environment env;
  auto log = std::dynamic_pointer_cast<RecordingDebugLog>(env->DebugLog());
  ASSERT_TRUE(log);
  {
    Counted one;
    EXPECT_EQ(cmn::UsageCounter<Counted>::Count(), 1);
    Counted two;
    Counted copy(one);
    // A move counts the new instance and leaves the moved-from one counted until it is destroyed,
    // which makes four here.
    Counted moved(std::move(two));
    EXPECT_EQ(cmn::UsageCounter<Counted>::Count(), 4);
    copy = one;  // assignment leaves the count alone
    EXPECT_EQ(cmn::UsageCounter<Counted>::Count(), 4);
  }
  EXPECT_EQ(cmn::UsageCounter<Counted>::Count(), 0);
  const auto records = log->Records();
  EXPECT_NE(std::find(records.begin(), records.end(),
                      L"<> RegisterCounter: Create usage counter \"Counted\" [1] = 0"),
            records.end());
  cmn::UsageCounter<int> none;  // counts nothing
  EXPECT_EQ(cmn::UsageCounter<int>::Count(), 0);
}

// A type of its own, because each UsageCounter<T> has separate static storage and index; sharing
// Counted could find the index already set.
struct CountedAtOnce {
  cmn::UsageCounter<CountedAtOnce> counter{"CountedAtOnce"};
};

// Run alone (its own process), the threads build the environment and the counter's first
// registration between them.
TEST(UsageCounterClassTest, ThreadsMakingTheFirstCounterAtOnceCountEveryInstance) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Holds every thread until all eight have arrived, so that their first constructors overlap.
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      std::vector<CountedAtOnce> made(100);
      // Several threads may see index 0 and register. The manager's mutex lets one create the
      // counter, and the rest find the index set and leave the storage alone; zeroing it again
      // would lose counts. The other threads' instances may add to this thread's 100, hence the
      // lower bound.
      EXPECT_GE(cmn::UsageCounter<CountedAtOnce>::Count(), 100);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(cmn::UsageCounter<CountedAtOnce>::Count(), 0);
}

}  // namespace
