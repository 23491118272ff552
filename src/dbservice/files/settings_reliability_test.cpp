// The settings and file-range requests under a full disk, many clients on one key or one
// file, and oversized input, each through the running service.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/process_memory.h"
#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

// A sanitizer's shadow memory multiplies what the process keeps resident.
#ifdef VELMAR_RELIABILITY_SANITIZED
constexpr long kMemoryFactor = 8;
#else
constexpr long kMemoryFactor = 1;
#endif

using dbservice_testing::StoredDataFixture;
using dbservice_testing::WireClient;
using testing_settings::SettingsTree;
using namespace std::chrono_literals;

std::string TextWrite(const char* msg, int id, const std::string& key, const std::string& text) {
  return std::string("{\"msg\":\"") + msg + "\",\"msg_id\":" + std::to_string(id) + ",\"key\":\"" + key +
         "\",\"storage_type\":\"DiskStorage\",\"type\":\"TextSettings\",\"text_data\":\"" + text + "\"}";
}

std::string KeyRequest(const char* msg, int id, const std::string& key) {
  return std::string("{\"msg\":\"") + msg + "\",\"msg_id\":" + std::to_string(id) + ",\"key\":\"" + key +
         "\",\"storage_type\":\"DiskStorage\"}";
}

std::string Binary(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

// A BinarySettings write: the payload goes as an array of byte values.
std::string BinaryWrite(int id, const std::string& data, const std::string& key = "bin") {
  std::string out = "{\"msg\":\"insert_or_update_settings_msg\",\"msg_id\":" + std::to_string(id) + ",\"key\":\"" +
                    key + "\",\"storage_type\":\"DiskStorage\",\"type\":\"BinarySettings\",\"binary_data\":[";
  out.reserve(data.size() * 4 + 200);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(data[i]));
  }
  return out + "]}";
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

class SettingsReliabilityTest : public StoredDataFixture {
 protected:
  // One more client's request answered: the service is still there for others.
  void StillServes(const std::string& id) {
    auto c = LoggedIn(id);
    EXPECT_EQ(WireClient::Text(Ask(*c, R"({"msg":"get_redundancy_mode_request","msg_id":2})", 2), L"msg"),
              L"get_redundancy_mode_result")
        << id;
  }
};

// The disk fills up (a file-size limit stands for it: no mount needed, root or not): the old
// file stays whole. The limit binds the whole process, service included, only while the two
// requests run; nothing else here writes files then, and the checks come after it is lifted.
TEST_F(SettingsReliabilityTest, AFullDiskLeavesTheOldFileWhole) {
  const std::string old(10000, 'o');
  SettingsTree::Write(tree.Root() + "/k", old);
  Start();
  auto c = LoggedIn("c1");
  const std::string big(100 * 1024, 'n');
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  rlimit limit{64 * 1024, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const JSON::Value write = Ask(*c, TextWrite("insert_or_update_settings_msg", 2, "k", big), 2);
  const std::string afterWrite = SettingsTree::Read(tree.Root() + "/k");
  const JSON::Value append = Ask(*c, TextWrite("append_settings_msg", 3, "k", big), 3);
  const std::string afterAppend = SettingsTree::Read(tree.Root() + "/k");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previousHandler);

  EXPECT_NE(Whole(write).find(L"\"result\":false"), std::wstring::npos) << Whole(write);
  EXPECT_TRUE(afterWrite == old) << afterWrite.size();
  EXPECT_NE(Whole(append).find(L"\"result\":false"), std::wstring::npos) << Whole(append);
  EXPECT_TRUE(afterAppend == old) << afterAppend.size();
  const JSON::Value item = Ask(*c, KeyRequest("select_settings_by_key", 4, "k"), 4);
  EXPECT_EQ(WireClient::Text(item, L"text_data"), std::wstring(old.begin(), old.end()));
  // With room again the same write goes through.
  EXPECT_NE(Whole(Ask(*c, TextWrite("insert_or_update_settings_msg", 5, "k", big), 5)).find(L"\"result\":true"),
            std::wstring::npos);
}

// Eight clients write, append, read and delete one key: a write is 4096 bytes of one letter,
// an append 512 of one letter, so a read of anything but whole writes and appends shows as a
// run whose length is no multiple of 512.
TEST_F(SettingsReliabilityTest, EightClientsOnOneKeySeeOnlyWholeContents) {
  Start();
  constexpr int kClients = 8, kRounds = 40;
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(LoggedIn("c" + std::to_string(i)));
  std::atomic<int> reads{0}, torn{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      WireClient& c = *clients[static_cast<size_t>(i)];
      for (int r = 0; r < kRounds; ++r) {
        const char letter = static_cast<char>('A' + (i * kRounds + r) % 26);
        const int id = 10 + r * 4;
        const JSON::Value replies[] = {
            Ask(c, TextWrite("insert_or_update_settings_msg", id, "shared/k", std::string(4096, letter)), id),
            Ask(c, TextWrite("append_settings_msg", id + 1, "shared/k", std::string(512, letter)), id + 1),
            Ask(c, KeyRequest("select_settings_by_key", id + 2, "shared/k"), id + 2),
            Ask(c, KeyRequest(r % 4 == 3 ? "delete_settings" : "get_settings_time_modify", id + 3, "shared/k"), id + 3),
        };
        for (const auto& reply : replies) lost += reply.Type() != JSON::Object;
        const std::wstring text = WireClient::Text(replies[2], L"text_data");
        if (text.empty()) continue;
        ++reads;
        for (size_t at = 0; at < text.size();) {
          size_t end = at;
          while (end < text.size() && text[end] == text[at]) ++end;
          if ((end - at) % 512 != 0) ++torn;
          at = end;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%d reads found the key\n", reads.load());
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(brain->GetSettingsManager()->EditLocksInUse(), 0u);
}

// Reads one download's reply on its own connection, comparing the attachment as it comes
// instead of keeping it, so that the process's memory is the service's.
class StreamingDownload {
 public:
  explicit StreamingDownload(int port) : _client(port) {}
  WireClient& Client() { return _client; }

  // Empty when the reply matched; else what differed.
  std::string Run(int fd, const std::string& request, const std::string& expected) {
    if (!_client.Send(request)) return "send failed";
    std::string text;
    if (_client.Next(text, 60s) != WireClient::State::Message) return "no reply";
    const size_t at = text.find("\"att\":");
    if (at == std::string::npos) return "no attachment: " + text;
    size_t size = std::stoul(text.substr(at + 6));
    if (size != expected.size()) return "attachment of " + std::to_string(size);
    size_t got = _client.TakeBuffered(expected, 0);
    if (got == std::string::npos) return "bytes differ";
    char chunk[65536];
    while (got < size) {
      const ssize_t n = recv(fd, chunk, std::min(sizeof(chunk), size - got), 0);
      if (n <= 0) return "closed after " + std::to_string(got);
      if (std::memcmp(chunk, expected.data() + got, static_cast<size_t>(n)) != 0) return "bytes differ";
      got += static_cast<size_t>(n);
    }
    return "";
  }

 private:
  WireClient _client;
};

TEST_F(SettingsReliabilityTest, TenDownloadsAtOnceGetTheirBytesInBoundedMemory) {
  std::string bytes(16u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 4093);
  SettingsTree::Write(media.Path("big"), bytes);
  Start();
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<StreamingDownload>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<StreamingDownload>(port));
    clients.back()->Client().Send(clients.back()->Client().Login("d" + std::to_string(i), 1));
    ASSERT_EQ(WireClient::Text(clients.back()->Client().Receive(), L"msg"), L"success_login_result");
  }
  const std::string request = "{\"msg\":\"download_file_range\",\"msg_id\":2,\"file_path\":\"" + media.Path("big") +
                              "\",\"position_from\":0,\"size\":16777216}";
  const long baseline = StatusKiB("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  std::vector<std::string> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(i)] =
          clients[static_cast<size_t>(i)]->Run(clients[static_cast<size_t>(i)]->Client().Fd(), request, bytes);
    });
  }
  for (auto& t : threads) t.join();
  const long peak = StatusKiB("VmHWM:");
  std::printf("RSS baseline %ld KiB, peak %ld KiB (+%ld KiB) for %d downloads of 16 MiB\n", baseline, peak,
              peak - baseline, kClients);
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], "") << "client " << i;
  // Each range is held once while it goes out (the packet it was read into is sent as it is):
  // 160 MiB in flight, within the 320 MiB allowed over the baseline.
  EXPECT_LE(peak - baseline, 320L * 1024 * kMemoryFactor);
}

TEST_F(SettingsReliabilityTest, OversizedInputNeitherCrashesNorHangs) {
  Start();
  const long baseline = StatusKiB("VmRSS:");
  {
    auto c = LoggedIn("c1");
    // A key of 1 MB and one of 10,000 segments: refused at once.
    const std::string longKey(1 << 20, 'k');
    std::string deepKey;
    for (int i = 0; i < 10000; ++i) deepKey += "d/";
    deepKey += "leaf";
    int id = 2;
    for (const std::string* key : {&longKey, static_cast<const std::string*>(&deepKey)}) {
      EXPECT_NE(Whole(Ask(*c, TextWrite("insert_or_update_settings_msg", id, *key, "t"), id)).find(L"\"result\":false"),
                std::wstring::npos)
          << key->size();
      ++id;
      EXPECT_EQ(WireClient::Text(Ask(*c, KeyRequest("delete_settings", id, *key), id), L"txt"),
                L"Failed to delete settings");
      ++id;
    }
    // 1 MiB of binary data (a JSON array of numbers) is stored whole, in well under the wait.
    const std::string data = Binary(1u << 20);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_NE(Whole(Ask(*c, BinaryWrite(10, data), 10)).find(L"\"result\":true"), std::wstring::npos);
    std::printf(
        "%zu bytes of binary data stored in %lld ms\n", data.size(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
    EXPECT_TRUE(SettingsTree::Read(tree.Root() + "/bin") == data);
  }
  {
    // 10 MiB of it is a text beyond the service's bound: that connection ends, nothing is written.
    auto c = LoggedIn("c4");
    c->SendBytes(BinaryWrite(11, Binary(10u << 20), "bin10") + std::string(1, '\0'));
    std::string text;
    EXPECT_EQ(c->Next(text, 60s), WireClient::State::Closed) << text.substr(0, 200);
    EXPECT_FALSE(std::filesystem::exists(tree.Root() + "/bin10"));
  }
  {
    // Beyond what a JSON number holds here: the frame is dropped unanswered, the next is served.
    auto c = LoggedIn("c2");
    c->Send(
        "{\"msg\":\"download_file_range\",\"msg_id\":2,\"file_path\":\"x\",\"position_from\":18446744073709551615,"
        "\"size\":18446744073709551615}");
    const JSON::Value next = Ask(*c, R"({"msg":"get_redundancy_mode_request","msg_id":3})", 3);
    EXPECT_EQ(WireClient::Text(next, L"msg"), L"get_redundancy_mode_result");
  }
  StillServes("c3");
  const long after = StatusKiB("VmRSS:");
  std::printf("RSS %ld KiB before, %ld KiB after\n", baseline, after);
  EXPECT_LE(after - baseline, 256L * 1024 * kMemoryFactor);
}

}  // namespace
}  // namespace VelmarDbService
