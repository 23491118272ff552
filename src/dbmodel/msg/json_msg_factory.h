// json_msg_factory.h
//
// The catalogue of the client protocol: every wire name a client may send or receive, mapped
// to its message class. The messaging layer asks it for each received message whose name is
// not built in, then reads the JSON object into the new message.
//
//   std::unique_ptr<Network::JsonMsg> msg(Network::GetJsonBlockMsgFactory()->CreateJsonMsg(name));
//   if (!msg) ...;   // not a name of the catalogue
//
// Stateless and constant from before main: any thread, any time.
#pragma once

#include <string>

#include "jsonmsg/json_msg.h"

namespace Network {

class JsonMsgFactory : public IJsonMsgFactory {
 public:
  constexpr JsonMsgFactory() = default;
  // A new default-constructed message owned by the caller; null for any other name.
  JsonMsg* CreateJsonMsg(const std::wstring& name) override;
};

extern JsonMsgFactory _globalJsonMsgFactory;
JsonMsgFactory* GetJsonBlockMsgFactory();

}  // namespace Network
