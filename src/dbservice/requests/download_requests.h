// download_requests.h
//
// The session's handler of file byte ranges: a range of a file below the configured roots,
// sent as the reply's attachment ("ServiceConfig" names the roots and the largest range).
//
//   AddDownloadRequests(session, brain);   // while the session builds its request table
//
// The handler runs on the requesting client's worker and holds no state of its own.
#pragma once

#include "dbservice/requests/service_tcp_client.h"

namespace VelmarDbService {

class Brain;

void AddDownloadRequests(ServiceTcpClient& session, Brain& brain);

}  // namespace VelmarDbService
