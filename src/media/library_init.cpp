/*
 * Starts the media library's modules in one fixed order and ends them in reverse. The guard
 * functions in the header call RunModuleInits for the first user and RunModuleTerms for the last.
 * Both go through RunModuleFunction, which records the running module for the current thread, so
 * that CheckNotInsideModule can stop a module that makes a library object. An exception ends the
 * process, so no half-started library is ever unwound.
 */
#include "media/library_init.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "media/internal/modules.h"

namespace media::impl {

constinit cmn::sync::SingleInitAndSingleTerm singlecall_proxy;

namespace {

// A module that uses another's state must stand after it; the reverse order then also ends it
// first.
constexpr LibraryModule kModules[] = {
    {"media_format", init_module_media_format, term_module_media_format},
    {"audio_format", init_module_audio_format, term_module_audio_format},
    {"audio_format_mpeg1", init_module_audio_format_mpeg1, term_module_audio_format_mpeg1},
    {"color_space", init_module_color_space, term_module_color_space},
    {"video_codec_type", init_module_video_codec_type, term_module_video_codec_type},
    {"raster_image_layout", init_module_raster_image_layout, term_module_raster_image_layout},
    {"video_format", init_module_video_format, term_module_video_format},
    {"audio_buffer", init_module_audio_buffer, term_module_audio_buffer},
    {"video_buffer", init_module_video_buffer, term_module_video_buffer},
    {"gain_type", init_module_gain_type, term_module_gain_type},
    {"media_metadata", init_module_media_metadata, term_module_media_metadata},
    {"media_elem", init_module_media_elem, term_module_media_elem},
    {"media_elem_block", init_module_media_elem_block, term_module_media_elem_block},
    {"media_file_factory", init_module_media_file_factory, term_module_media_file_factory},
    {"lavx_mediafile", init_module_lavx_mediafile, term_module_lavx_mediafile},
    {"buffer_preloader", init_module_buffer_preloader, term_module_buffer_preloader},
};

[[noreturn]] void Fail(const char* what, const char* module, const char* detail) {
  // Prints the module before the phase; a null detail also drops the colon.
  std::fprintf(stderr, "media library: module %s %s%s%s\n", module, what, detail ? ": " : "",
               detail ? detail : "");
  std::fflush(stderr);
  std::abort();
}

// Runs one module function; nothing may escape, as the guard's lock is held around it.
void RunModuleFunction(const LibraryModule& module, void (*fn)(), const char* phase) noexcept {
  t_runningModule = module.name;
  try {
    fn();
  } catch (const std::exception& e) {
    Fail(phase, module.name, e.what());
  } catch (...) {
    Fail(phase, module.name, "unknown exception");
  }
  // Reached only on success; after an exception Fail aborts, so no reset is needed there.
  t_runningModule = nullptr;
}

}  // namespace

std::span<const LibraryModule> LibraryModules() { return kModules; }

// Per thread, so a user registering on another thread is not mistaken for module code.
constinit thread_local const char* t_runningModule = nullptr;

void FailInsideModule() {
  Fail("created or released a media library object while starting or ending", t_runningModule,
       nullptr);
}

void RunModuleInits(std::span<const LibraryModule> modules) {
  for (const LibraryModule& m : modules) RunModuleFunction(m, m.init, "init failed");
}

void RunModuleTerms(std::span<const LibraryModule> modules) {
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    RunModuleFunction(*it, it->term, "term failed");
}

}  // namespace media::impl
