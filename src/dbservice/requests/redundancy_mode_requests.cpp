#include "dbservice/requests/redundancy_mode_requests.h"

#include "dbmodel/msg/login_msg.h"
#include "dbmodel/msg/service_msg.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/requests/internal/request_replies.h"

namespace VelmarDbService {

namespace {

using Conn = ServiceTcpClient::Conn;

void GetRedundancyMode(Brain& brain, const Network::JsonMsgGetRedundancyMode& request, const Conn& conn) {
  Network::JsonMsgGetRedundancyModeResult reply;
  reply.services_control = brain.GetServicesControlState();
  PostReply(conn, reply, request.MsgId);
}

// No reply: the outcome reaches every client as the redundancy state push. Only "Standby" asks
// to step down; any other value, or none, asks to become active.
void ChangeRedundancyMode(Brain& brain, const Network::JsonMsgRedundancyMode& request, const Conn&) {
  brain.SendRedundancyControlCommand(request.services_control == Redundancy::ServicesControl::Standby
                                         ? Redundancy::RedundancyControlCmd::GoStandby
                                         : Redundancy::RedundancyControlCmd::GoActive);
}

}  // namespace

void AddRedundancyModeRequests(ServiceTcpClient& session, Brain& brain) {
  session.Add<Network::JsonMsgGetRedundancyMode>(&brain, GetRedundancyMode);
  session.Add<Network::JsonMsgRedundancyMode>(&brain, ChangeRedundancyMode);
}

}  // namespace VelmarDbService
