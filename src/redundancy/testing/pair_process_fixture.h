// The two-process tests' fixture: each server of the pair is a child process
// (velmar_redundancy_node) with its own storage folder, on a free port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "net/testing/loopback.h"
#include "redundancy/testing/link_relay.h"
#include "redundancy/testing/node_process.h"

namespace redundancy_test {

// Each link of the pair through a relay bound to the peer's outgoing address: B dials A through
// relay 0 (127.0.0.11), A dials B through relay 1 (127.0.0.14). The nodes take
// PairProcessTest::StartRelayed's addresses.
struct PairRelays {
  explicit PairRelays(uint32_t port)
      : relay0("127.0.0.11", static_cast<uint16_t>(port), "127.0.0.2", "127.0.0.1"),
        relay1("127.0.0.14", static_cast<uint16_t>(port), "127.0.0.3", "127.0.0.4") {}
  bool ok() const { return relay0.ok && relay1.ok; }
  void Freeze(bool on) {
    relay0.Freeze(on);
    relay1.Freeze(on);
  }
  LinkRelay relay0;
  LinkRelay relay1;
};

// No line of `node` from `from` on contains `text`.
inline void ExpectNoLine(NodeProcess& node, size_t from, const std::string& text, const char* who) {
  const auto lines = node.Lines();
  for (size_t i = from; i < lines.size(); ++i) EXPECT_EQ(std::string::npos, lines[i].find(text)) << who << ": " << lines[i];
}

// With the option kTrace a node prints each message its exchange sends or takes in, per link
// (0: the connection it accepted, 1: the one it dialled), as it happens:
//   trace: RedundancyMessageXchange B: Connect[1]: Send message #57: "redundancy" (OK)
//   trace: RedundancyMessageXchange A: Connect[0]: JSON-TCP notification: incoming message #57: "redundancy" (dropped)
constexpr char kTrace[] = "trace=1";

// A traced line of `link` that holds `text`.
inline bool IsTraced(const std::string& line, int link, const std::string& text) {
  return line.rfind("trace: ", 0) == 0 && line.find("Connect[" + std::to_string(link) + "]: ") != std::string::npos &&
         line.find(text) != std::string::npos;
}

// The message id a traced line names; 0 in none.
inline uint32_t TracedId(const std::string& line) {
  const auto at = line.find(" #");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(line.substr(at + 2)));
}

// The first traced line of `link` from `from` on that holds `text` ("Send message", "incoming
// message") for a message of id `id` or later; empty after the deadline.
inline std::string WaitTraced(NodeProcess& node, size_t from, int link, const std::string& text, uint32_t id) {
  return node.WaitLineWhere([&](const std::string& line) { return IsTraced(line, link, text) && TracedId(line) >= id; },
                            from);
}

// The traced lines of `link` from `from` on that hold `text`.
inline std::vector<std::string> Traced(NodeProcess& node, size_t from, int link, const std::string& text) {
  std::vector<std::string> found;
  const auto lines = node.Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    if (IsTraced(lines[i], link, text)) found.push_back(lines[i]);
  }
  return found;
}

// Neither node heard of a link going or changed its state since the lines given.
inline void ExpectPairUnmoved(NodeProcess& a, size_t fromA, NodeProcess& b, size_t fromB) {
  for (const char* text : {"\"link\"", "\"running\""}) {
    ExpectNoLine(a, fromA, text, "A");
    ExpectNoLine(b, fromB, text, "B");
  }
}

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
  // A node whose links run through PairRelays.
  std::unique_ptr<NodeProcess> StartRelayed(const char* role, const std::vector<std::string>& options = {}) {
    if (role[0] == 'A') return Start(role, tmpA.Root(), {"127.0.0.1", "127.0.0.3", "127.0.0.2", "127.0.0.14"}, options);
    return Start(role, tmpB.Root(), {"127.0.0.11", "127.0.0.3", "127.0.0.2", "127.0.0.4"}, options);
  }
  // A Active with the data set identity and K1=1, then B started with `optionsB`; both through
  // `relays`.
  void StartRelayedPair(const PairRelays& relays, std::unique_ptr<NodeProcess>& a, std::unique_ptr<NodeProcess>& b,
                        const std::vector<std::string>& optionsB = {}, const std::vector<std::string>& optionsA = {}) {
    ASSERT_TRUE(relays.ok());
    a = StartRelayed("A", optionsA);
    ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
    a->Send("cmd 3");
    a->Send("set K1 1");
    b = StartRelayed("B", optionsB);
  }
  // StartRelayedPair, until B is A's Standby and both links are up.
  void StartSettledRelayedPair(const PairRelays& relays, std::unique_ptr<NodeProcess>& a,
                               std::unique_ptr<NodeProcess>& b, const std::vector<std::string>& optionsB = {}) {
    ASSERT_NO_FATAL_FAILURE(StartRelayedPair(relays, a, b, optionsB));
    ASSERT_TRUE(WaitPaired(*a, *b)) << "B did not become A's Standby";
    ASSERT_TRUE(WaitLinksUp(*a, *b)) << "not both links came up";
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
    std::string seen;
    testing_wait::WaitUntil([&] { return (seen = Values(node)) == expected; }, std::chrono::seconds(seconds));
    return seen;
  }
  // Until B is a Standby with A's copy and A has heard so at that copy's generation (on a busy
  // machine A's line can come after the links are up); false when the deadline passed first.
  static bool WaitPaired(NodeProcess& a, NodeProcess& b) {
    const std::string standby = b.WaitLine("\"self\":\"Standby\"");
    const size_t at = standby.find("\"generation\"");
    if (at == std::string::npos) return false;
    const std::string generation = standby.substr(at, standby.find(',', at) + 1 - at);  // with its comma
    return !a.WaitLine("\"peer\":\"Standby\"," + generation + "\"peerSelf\":\"Standby\"").empty();
  }
  // Until both nodes have both links up; false when the deadline passed first.
  static bool WaitLinksUp(NodeProcess& a, NodeProcess& b) {
    return testing_wait::WaitUntil([&] { return Links(a) == 2 && Links(b) == 2; });
  }
  // The running state the node's dump prints ("Active", "Standby", ...).
  static std::string State(NodeProcess& node) {
    const size_t from = node.LineCount();
    node.Send("dump");
    const std::string line = node.WaitLine("\"dump\"", from);
    const auto at = line.find("\"state\":\"");
    return at == std::string::npos ? std::string() : line.substr(at + 9, line.find('"', at + 9) - at - 9);
  }
  // The node's next message id.
  static uint64_t NextId(NodeProcess& node) {
    const size_t from = node.LineCount();
    node.Send("dump");
    const std::string line = node.WaitLine("\"dump\"", from);
    const auto at = line.find("\"nextId\":");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 9));
  }
  static uint64_t Generation(const std::string& line) {
    const auto at = line.find("\"generation\":");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 13));
  }

  testing_fs::TempFolder tmpA, tmpB;
  uint32_t port = net_testing::FreePort();
};

}  // namespace redundancy_test
