#include "media/object_pool.h"

#include <gtest/gtest.h>

namespace media {
namespace {

struct Counted {
  static inline int live = 0;
  Counted() { ++live; }
  ~Counted() { --live; }
  int value = 7;
};

ObjectPool<Counted>* g_pool = nullptr;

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
