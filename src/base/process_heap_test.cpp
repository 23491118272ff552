// The process heap chosen by the build: every executable allocates from mimalloc, also through
// operator new and from inside the C library, unless it is a sanitizer build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if VELMAR_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

TEST(ProcessHeapTest, EveryAllocationComesFromTheChosenHeap) {
#if VELMAR_MIMALLOC
  void* block = std::malloc(100);
  auto text = std::make_unique<std::string>(1000, 'x');
  char* copy = strdup("made inside the C library");
  EXPECT_TRUE(mi_is_in_heap_region(block));
  EXPECT_TRUE(mi_is_in_heap_region(text->data()));
  EXPECT_TRUE(mi_is_in_heap_region(copy));
  std::free(copy);
  std::free(block);
  EXPECT_EQ(mi_option_get(mi_option_decommit_delay), 1000);  // the start-up settings ran
#else
  GTEST_SKIP() << "sanitizer builds keep their own allocator";
#endif
}

}  // namespace
