// library_init.h
//
// One-time start-up and tear-down of the media library's process-wide state (name tables,
// layout tables, converters). Every media source file holds a guard from static
// initialisation to process exit, and the library's long-lived objects carry one as an empty
// base; the first guard runs every module init in a fixed order, the last runs the terms in
// reverse order.
//
//   struct MyFormat : media::impl::LibraryInitTerm { ... };   // library stays up while it lives
//
// Guards may be created and dropped on any thread. Module inits must not create guards.
#pragma once

#include <span>

#include "base/fsapi.h"
#include "base/once_init.h"

namespace media::impl {

// One module: a pair of functions owning some process-wide state of one source file.
struct LibraryModule {
  const char* name;
  void (*init)();
  void (*term)();
};

// The library's own run-once guard; constant-initialised, usable before any constructor runs.
extern constinit cmn::sync::SingleInitAndSingleTerm singlecall_proxy;

// The library's modules in init order.
std::span<const LibraryModule> LibraryModules();

// The module whose init or term runs on this thread, else null: a library object made there
// would wait for ever on the set-up it is part of.
extern constinit thread_local const char* t_runningModule;
// Ends the process naming the running module.
[[noreturn]] void FailInsideModule();
inline void CheckNotInsideModule() {
  if (t_runningModule != nullptr) FailInsideModule();
}
void RunModuleInits(std::span<const LibraryModule> modules);
void RunModuleTerms(std::span<const LibraryModule> modules);

// Registers a user of `guard`; the first runs every init of `modules` in order. A throwing
// init ends the process naming the module. Once the library is up this is an atomic count.
inline void RegisterLibraryUser(cmn::sync::SingleInitAndSingleTerm& guard,
                                std::span<const LibraryModule> modules) {
  CheckNotInsideModule();
  guard.CallOnceFirstTime([modules] { RunModuleInits(modules); });
}
// Releases a user; the last runs every term in reverse order and returns true.
inline bool ReleaseLibraryUser(cmn::sync::SingleInitAndSingleTerm& guard,
                               std::span<const LibraryModule> modules) {
  CheckNotInsideModule();
  return guard.CallOnceLastTime([modules] { RunModuleTerms(modules); });
}

// Each instance, and each copy, is one user of the media library.
class LibraryInitTerm {
 public:
  LibraryInitTerm() { LibraryInit(); }
  LibraryInitTerm(const LibraryInitTerm&) { LibraryInit(); }
  LibraryInitTerm(LibraryInitTerm&&) { LibraryInit(); }
  LibraryInitTerm& operator=(const LibraryInitTerm&) { return *this; }
  LibraryInitTerm& operator=(LibraryInitTerm&&) { return *this; }
  ~LibraryInitTerm() { LibraryTerm(); }

  static void LibraryInit() {
    CheckNotInsideModule();
    singlecall_proxy.CallOnceFirstTime([] { RunModuleInits(LibraryModules()); });
  }
  static void LibraryTerm() noexcept {
    CheckNotInsideModule();
    singlecall_proxy.CallOnceLastTime([] { RunModuleTerms(LibraryModules()); });
  }
  static bool IsLibraryInitialized() { return singlecall_proxy.IsInitialized(); }
};

// Every media source file holds the library from its static initialisation to process exit.
static LibraryInitTerm libmediaelem_library_static_initializer;

}  // namespace media::impl
