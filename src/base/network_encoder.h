// network_encoder.h
//
// Network::INetworkEncoder: an optional decoder that the JSON message layer may place between
// the bytes a connection receives and the UTF-8 JSON text its stream parser reads. The stream
// parser holds it by pointer and does not own it.
//
//   ErrInfo err = decoder->Decode(received, text);   // text: the UTF-8 JSON to parse
//
// Called only from the thread that reads the connection.
#pragma once

#include <string>

#include "base/err_info.h"

namespace Network {

class INetworkEncoder {
 public:
  virtual ~INetworkEncoder() = default;
  // input: the bytes of one received text without its ending zero byte; output: empty on entry.
  virtual ErrInfo Decode(const std::string& input, std::string& output) = 0;
};

}  // namespace Network
