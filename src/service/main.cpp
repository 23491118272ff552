// The velmar_db_service executable: the daemonizer runs the service body. The executable also
// carries the media library; the library's file guard that this unit holds (library_init.h)
// keeps its start-up object in the link, so all module inits run before main and the terms at
// exit.
#include "dbservice/run_service.h"
#include "diag/environment.h"
#include "os/daemonizer.h"
#ifndef VELMAR_DB_SERVICE_WITHOUT_MEDIA
#include "base/string_format.h"
#include "media/buffer/audio_buffer.h"
#include "media/buffer/video_buffer.h"
#include "media/library_init.h"
#endif

namespace {

std::wstring g_mediaAtMain;  // what main found of the media library, logged once the log exists

std::wstring MediaLibraryAtMain() {
#ifdef VELMAR_DB_SERVICE_WITHOUT_MEDIA
  return L"Media library not linked";
#else
  using media::impl::LibraryInitTerm;
  if (!LibraryInitTerm::IsLibraryInitialized() || media::_AudioBufferPool == nullptr ||
      media::_VideoBufferPool == nullptr)
    return L"Media library not initialised before main";
  return wstring_format(L"Media library initialised before main: %d modules, buffer pools ready",
                        static_cast<int>(media::impl::LibraryModules().size()));
#endif
}

bool RunService(bool daemon, const std::vector<std::string>& args) {
  Environment()->DebugLog()->LogRecord(g_mediaAtMain);
  return VelmarDbService::RunService(daemon, args);
}

}  // namespace

int main(int argc, char** argv) {
  g_mediaAtMain = MediaLibraryAtMain();
  os::DaemonizerCB daemonizer("Velmar Broadcast Systems", "Velmar Db Service", RunService,
                              VelmarDbService::RequestStopService, VelmarDbService::PrintHelpToStdout);
  // The stop callback only stores an int: safe inside the signal handler, and no relay delay.
  daemonizer.SetCheckExitPeriod(0);
  return daemonizer.RunService(argc, const_cast<const char**>(argv));
}
