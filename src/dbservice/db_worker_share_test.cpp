#include "dbservice/db_worker_share.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait_until.h"

namespace VelmarDbService {
namespace {

// Each request runs on a thread of its own, as on a worker, and holds its worker until the
// test lets it end; a parked one is handed back through `resume` and started the same way.
class DbWorkerShareTest : public ::testing::Test {
 protected:
  enum State { Parked, Running, Ended };

  ~DbWorkerShareTest() override {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _releaseAll = true;
        threads.swap(_threads);  // a request handed back meanwhile starts another
      }
      _cv.notify_all();
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

  void Start(const std::string& name, DbTable table) {
    WorkerParking parking{[this, name] { Set(name, Parked); },
                          [this](std::function<void()> rest) { Spawn(std::move(rest)); }};
    Spawn([this, name, table, parking] { _share->Run(table, parking, [this, name] { Hold(name); }); });
    ASSERT_TRUE(WaitLocked([&] { return _states.count(name) != 0; })) << name << " neither ran nor parked";
  }

  void Release(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _released[name] = true;
    }
    _cv.notify_all();
    ASSERT_TRUE(WaitLocked([&] { return _states[name] == Ended; })) << name << " did not end";
  }

  // The states, e.g. "a:R b:P ": running, parked, ended.
  std::string States() {
    std::lock_guard<std::mutex> lock(_mutex);
    return StatesLocked();
  }

  // Waits until the handed-back requests have started or parked again.
  bool Settled(const std::string& expected) {
    return WaitLocked([&] { return StatesLocked() == expected; });
  }

  std::shared_ptr<DbWorkerShare> _share = std::make_shared<DbWorkerShare>();

 private:
  void Spawn(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(_mutex);
    _threads.emplace_back(std::move(job));
  }

  void Set(const std::string& name, State state) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _states[name] = state;
    }
    _cv.notify_all();
  }

  void Hold(const std::string& name) {
    Set(name, Running);
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [&] { return _releaseAll || _released[name]; });
    _states[name] = Ended;
    _cv.notify_all();
  }

  std::string StatesLocked() {
    std::string out;
    for (const auto& [name, state] : _states) out += name + ":" + "PRE"[state] + " ";
    return out;
  }

  // Waits until `pred` holds, looked at under the lock.
  template <class Pred>
  bool WaitLocked(Pred pred) {
    return testing_wait::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(_mutex);
      return pred();
    });
  }

  std::mutex _mutex;
  std::condition_variable _cv;
  std::map<std::string, State> _states;
  std::map<std::string, bool> _released;
  bool _releaseAll = false;
  std::vector<std::thread> _threads;  // under _mutex
};

TEST_F(DbWorkerShareTest, ATableAtItsBoundLetsOtherTablesAndNoDatabasePass) {
  _share->SetBounds(3, 2);
  Start("a", DbTable::Blocks);
  Start("b", DbTable::Blocks);
  Start("c", DbTable::Blocks);    // its table is full
  Start("d", DbTable::Settings);  // another table: runs
  Start("e", DbTable::Settings);  // all three workers held
  Start("f", DbTable::None);      // needs no database: never waits
  EXPECT_EQ(States(), "a:R b:R c:P d:R e:P f:R ");
  EXPECT_EQ(_share->Running(), 3u);
  EXPECT_EQ(_share->Waiting(), 2u);
  Release("d");  // a settings worker: c's table is still full, e passes it
  EXPECT_TRUE(Settled("a:R b:R c:P d:E e:R f:R ")) << States();
  Release("a");
  EXPECT_TRUE(Settled("a:E b:R c:R d:E e:R f:R ")) << States();
  for (const char* name : {"b", "c", "e", "f"}) Release(name);
  // A worker is given back just after its request ends.
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return _share->Running() == 0; })) << _share->Running();
  EXPECT_EQ(_share->Waiting(), 0u);
}

// A parked request whose client went before it was handed back: dropped unrun, it gives its
// worker on at once, to the next in line.
TEST_F(DbWorkerShareTest, AResumeDroppedUnrunGivesItsWorkerOn) {
  _share->SetBounds(1, 0);
  Start("a", DbTable::Blocks);
  bool dropped = false;
  _share->Run(DbTable::Blocks, WorkerParking{[] {}, [&dropped](std::function<void()>) { dropped = true; }},
              [] { ADD_FAILURE() << "a dropped request ran"; });
  Start("c", DbTable::Patterns);
  EXPECT_EQ(States(), "a:R c:P ");
  Release("a");
  EXPECT_TRUE(Settled("a:E c:R ")) << States();
  EXPECT_TRUE(dropped);
  Release("c");
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return _share->Running() == 0; })) << _share->Running();
}

TEST_F(DbWorkerShareTest, NoBoundOrNoParkingRunsAtOnce) {
  Start("a", DbTable::Blocks);
  Start("b", DbTable::Blocks);
  _share->SetBounds(1, 1);
  bool ran = false;
  _share->Run(DbTable::Blocks, WorkerParking{}, [&ran] { ran = true; });  // nothing to park with
  EXPECT_TRUE(ran);
  EXPECT_EQ(States(), "a:R b:R ");
}

}  // namespace
}  // namespace VelmarDbService
