// worker_parking.h
//
// How a request that has to wait gives its worker back: the client's later requests wait
// behind it, in order, and its rest runs on the client's worker once what it waits for comes.
// A session makes one for the request it runs now (ServiceTcpClient::Parking).
//
//   parking.park();                      // on the requesting worker, when it starts waiting
//   parking.resume([=] { Finish(); });   // from any thread, when the wait ends
#pragma once

#include <functional>

namespace VelmarDbService {

struct WorkerParking {
  std::function<void()> park;
  std::function<void(std::function<void()>)> resume;
  explicit operator bool() const { return park && resume; }
};

}  // namespace VelmarDbService
