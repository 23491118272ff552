#include "media/buffer/object_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace media {
namespace {

struct Counted {
  static inline int live = 0;
  Counted() { ++live; }
  ~Counted() { --live; }
  int value = 7;
};

ObjectPool<Counted>* g_pool = nullptr;

// A pool that keeps what comes back and hands it out again: shows that the last handle gives
// its object back to the pool, once, instead of deleting it.
struct Recycled {
  int value = 0;
};

}  // namespace

template <>
class ObjectPool<Recycled> {
 public:
  Recycled* ObtainObjectInstance(unsigned long) {
    if (_free.empty()) return new Recycled();
    Recycled* r = _free.back();
    _free.pop_back();
    return r;
  }
  void ReturnObjectInstance(Recycled* r) {
    ++returned;
    _free.push_back(r);
  }
  ~ObjectPool() {
    for (Recycled* r : _free) delete r;
  }
  int returned = 0;

 private:
  std::vector<Recycled*> _free;
};

namespace {

ObjectPool<Recycled>* g_recycling = nullptr;

TEST(ObjectPoolTest, ReleasedObjectGoesBackToThePoolOnce) {
  ObjectPool<Recycled> pool;
  g_recycling = &pool;
  Recycled* first = nullptr;
  {
    pool_shared_ptr<Recycled> h(pool.ObtainObjectInstance(0), &g_recycling);
    first = h.get();
    h->value = 5;
    pool_shared_ptr<Recycled> copy = h;
    h.reset();
    EXPECT_EQ(0, pool.returned);
  }
  EXPECT_EQ(1, pool.returned);
  pool_shared_ptr<Recycled> again(pool.ObtainObjectInstance(0), &g_recycling);
  EXPECT_EQ(first, again.get());  // reused
  EXPECT_EQ(5, again->value);
  again.reset();
  EXPECT_EQ(2, pool.returned);
  g_recycling = nullptr;
}

TEST(ObjectPoolTest, LastHandleReturnsTheObject) {
  g_pool = new ObjectPool<Counted>;
  {
    pool_shared_ptr<Counted> h(g_pool->ObtainObjectInstance(0), &g_pool);
    EXPECT_EQ(1, Counted::live);
    EXPECT_EQ(7, h->value);
    pool_shared_ptr<Counted> copy = h;
    EXPECT_EQ(2, h.use_count());
    EXPECT_TRUE(impl::LibraryInitTerm::IsLibraryInitialized());
  }
  EXPECT_EQ(0, Counted::live);
  delete g_pool;
  g_pool = nullptr;
}

TEST(ObjectPoolTest, EmptyHandleAndHandleOutlivingItsPoolReleaseCleanly) {
  {
    // A null object with the deleter attached: the deleter sees null and does nothing.
    pool_shared_ptr<Counted> empty(nullptr, &g_pool);
    EXPECT_FALSE(empty);
  }
  ObjectPool<Counted> local;
  pool_shared_ptr<Counted> h(local.ObtainObjectInstance(0), &g_pool);  // g_pool is null
  h.reset();
  EXPECT_EQ(0, Counted::live);
}

}  // namespace
}  // namespace media
