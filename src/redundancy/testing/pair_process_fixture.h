// The two-process tests' fixture: each server of the pair is a child process
// (velmar_redundancy_node) with its own storage folder, on a free port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "net/testing/loopback.h"
#include "redundancy/testing/node_process.h"

namespace redundancy_test {

class PairProcessTest : public ::testing::Test {
 public:
  // `addresses` and `options` as the node program takes them.
  std::unique_ptr<NodeProcess> Start(const char* role, const std::string& folder,
                                     const std::vector<std::string>& addresses = {},
                                     const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{role, std::to_string(port), folder};
    args.insert(args.end(), addresses.begin(), addresses.end());
    args.insert(args.end(), options.begin(), options.end());
    auto node = std::make_unique<NodeProcess>(VELMAR_REDUNDANCY_NODE, args);
    EXPECT_FALSE(node->WaitLine("\"started\"").empty()) << role << " did not start";
    return node;
  }
  // The copied values of a node as its dump prints them.
  static std::string Values(NodeProcess& node) {
    const size_t from = node.LineCount();
    node.Send("dump");
    const std::string line = node.WaitLine("\"dump\"", from);
    const auto end = line.find("},\"own\"");  // the copied values only
    return end == std::string::npos ? line : line.substr(0, end);
  }
  // The values the node keeps for itself.
  static std::string Own(NodeProcess& node) {
    const size_t from = node.LineCount();
    node.Send("dump");
    const std::string line = node.WaitLine("\"dump\"", from);
    const auto begin = line.find("\"own\"");
    return begin == std::string::npos ? std::string() : line.substr(begin, line.find("},\"links\"") - begin);
  }
  static int Links(NodeProcess& node) {
    const size_t from = node.LineCount();
    node.Send("dump");
    const std::string line = node.WaitLine("\"dump\"", from);
    const auto at = line.find("\"links\":");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + 8));
  }
  // Dumps until the node's copied values equal `expected` or the deadline passes; the last seen.
  static std::string WaitValues(NodeProcess& node, const std::string& expected, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string seen;
    while ((seen = Values(node)) != expected && std::chrono::steady_clock::now() < deadline) {
    }
    return seen;
  }
  // The running state the node's dump prints ("Active", "Standby", ...).
  static std::string State(NodeProcess& node) {
    const size_t from = node.LineCount();
    node.Send("dump");
    const std::string line = node.WaitLine("\"dump\"", from);
    const auto at = line.find("\"state\":\"");
    return at == std::string::npos ? std::string() : line.substr(at + 9, line.find('"', at + 9) - at - 9);
  }
  static uint64_t Generation(const std::string& line) {
    const auto at = line.find("\"generation\":");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 13));
  }

  testing_fs::TempFolder tmpA, tmpB;
  uint32_t port = net_testing::FreePort();
};

}  // namespace redundancy_test
