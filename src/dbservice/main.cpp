// The velmar_db_service executable: the daemonizer runs the service body.
#include "dbservice/run_service.h"
#include "os/daemonizer.h"

int main(int argc, char** argv) {
  os::DaemonizerCB daemonizer("Velmar Broadcast Systems", "Velmar Db Service", VelmarDbService::RunService,
                              VelmarDbService::RequestStopService, VelmarDbService::PrintHelpToStdout);
  // The stop callback only stores an int: safe inside the signal handler, and no relay delay.
  daemonizer.SetCheckExitPeriod(0);
  return daemonizer.RunService(argc, const_cast<const char**>(argv));
}
