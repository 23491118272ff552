// process_heap.h
//
// The process heap: mimalloc in the plain build, the sanitizer's allocator otherwise. Freed
// pages stay with the thread that freed them for a while; after freeing something large a
// thread hands them back at once.
//
//   tree.Clear();
//   cmn::ReturnFreedMemory();   // on the thread that freed it
//
// Any thread; it looks only at the calling thread's heap.
#pragma once

namespace cmn {

// Gives the calling thread's free pages back to the system (nothing in sanitizer builds).
void ReturnFreedMemory();

}  // namespace cmn
