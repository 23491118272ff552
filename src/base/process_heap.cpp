// process_heap.cpp
//
// Settings of the process heap (mimalloc), made while the program starts. Freed pages stay
// committed for a second instead of 25 ms: a service that builds and frees a JSON tree per
// message on a busy machine would otherwise hand the pages back and fault them in again for
// nearly every tree. Memory still goes back to the system after a second without use.
#include "base/process_heap.h"

#if VELMAR_MIMALLOC
#include <mimalloc.h>

// Referenced by the build's link options, so that every executable takes this file in.
extern "C" void velmar_process_heap_setup() {}

namespace {

struct HeapSetup {
  HeapSetup() { mi_option_set(mi_option_decommit_delay, 1000); }
};

const HeapSetup kHeapSetup;

}  // namespace
#endif

namespace cmn {

void ReturnFreedMemory() {
#if VELMAR_MIMALLOC
  // Without force the pages wait for the thread's next allocations, which may not come.
  mi_collect(true);
#endif
}

}  // namespace cmn
