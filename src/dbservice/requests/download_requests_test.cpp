// File byte ranges through the running service: what lies below the roots, and what does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::StoredDataFixture;
using dbservice_testing::WireClient;
using testing_settings::SettingsTree;

// The i / 253 term breaks the 256-byte repeat of i * 13: byte 0 is 0 but byte 256 is 1, so a range
// read from a wrong offset shows up as different content.
std::string Bytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 13 + i / 253);
  return bytes;
}

class DownloadRequestsTest : public StoredDataFixture {
 protected:
  // Numbers as the suite's JSON writer puts them: above 2^63 - 1 they wrap to negative.
  static std::string Download(int id, const std::string& path, uint64_t from, uint64_t size) {
    // UINT64_MAX is written as -1, so the cases with huge positions and sizes also depend on the
    // service reading that back as unsigned.
    const auto num = [](uint64_t v) { return std::to_string(static_cast<int64_t>(v)); };
    return "{\"msg\":\"download_file_range\",\"msg_id\":" + std::to_string(id) + ",\"file_path\":\"" + path +
           "\",\"position_from\":" + num(from) + ",\"size\":" + num(size) + "}";
  }
  std::string MediaPath(const std::string& name) const { return media.Path(name); }
  // Joins the process log's records, one per line, to explain a failed assertion.
  static std::string LogTail() {
    std::string out;
    for (const auto& r : core_test::ProcessLog()->Records()) out += std::string(r.begin(), r.end()) + "\n";
    return out;
  }
};

TEST_F(DownloadRequestsTest, FileRangesBelowTheRoots) {
  // The big file is 17 MiB, 1 MiB more than the 16777216 bytes the service is expected to send at
  // once.
  const std::string small = Bytes(1000), big = Bytes(17825792);
  SettingsTree::Write(MediaPath("a.bin"), small);
  SettingsTree::Write(MediaPath("big"), big);
  SettingsTree::Write(tree.Root() + "/s.txt", "settings");
  std::filesystem::create_directory(MediaPath("dir"));
  // The link itself lies below a root while its target does not, so a check of the path's text
  // alone would let it through.
  std::filesystem::create_symlink(tree.Outside() + "/secret", MediaPath("out"));
  Start();
  auto c = LoggedIn("c1");
  struct Case {
    std::string path;
    uint64_t from, size;
    bool ok;
    uint64_t total;
    std::string bytes;
  };
  // A refused range in a readable file still reports the file's size, while a refused path reports
  // 0. Position 1000 of 1000 leaves nothing to read; position 990 with size UINT64_MAX must give
  // the last 10 bytes, though adding the two would overflow. The 1 TiB request is cut to 16 MiB
  // but still reports the full size.
  const Case cases[] = {
      {MediaPath("a.bin"), 0, 5000, true, 1000, small},
      {MediaPath("a.bin"), 1000, 10, false, 1000, ""},
      {MediaPath("a.bin"), 0, 0, false, 1000, ""},
      {MediaPath("a.bin"), UINT64_MAX, UINT64_MAX, false, 1000, ""},
      {MediaPath("a.bin"), 990, UINT64_MAX, true, 1000, small.substr(990)},
      {tree.Root() + "/s.txt", 2, 3, true, 8, "tti"},
      {MediaPath("big"), 0, uint64_t{1} << 40, true, 17825792, big.substr(0, 16777216)},
      {"..", 0, 100, false, 0, ""},
      {MediaPath("dir//../../") + "x/../etc/passwd", 0, 100, false, 0, ""},
      {MediaPath("out"), 0, 100, false, 0, ""},
      {tree.Outside() + "/secret", 0, 100, false, 0, ""},
      {MediaPath("dir"), 0, 100, false, 0, ""},  // the read fails
  };
  int id = 10;
  for (const auto& k : cases) {
    // The preset text makes a refused case fail if the attachment is never set, since an empty one
    // is expected there.
    std::string att = "unset";
    // The cases share one connection, so each request gets its own id, from 11 up, to match its
    // reply.
    ++id;
    const JSON::Value r = Ask(*c, Download(id, k.path, k.from, k.size), id, &att);
    ASSERT_EQ(WireClient::Text(r, L"msg"), L"download_file_range_result") << k.path << LogTail();
    EXPECT_EQ(r.GetString().find(L"read_state\":" + std::wstring(k.ok ? L"true" : L"false")) != std::wstring::npos,
              true)
        << k.path << " " << k.from;
    EXPECT_EQ(WireClient::Number(r, L"total_file_size"), static_cast<int64_t>(k.total)) << k.path << " " << k.from;
    // Lengths are compared first for a readable message; the contents go through a plain true or
    // false so that a mismatch does not print megabytes.
    EXPECT_EQ(att.size(), k.bytes.size()) << k.path << " " << k.from;
    EXPECT_TRUE(att == k.bytes) << k.path << " " << k.from;
  }
}

TEST_F(DownloadRequestsTest, NoRootsServeNothing) {
  SettingsTree::Write(MediaPath("a.bin"), "abc");
  // The file exists and only the roots are emptied, so the refusal comes from the missing roots;
  // the size of 0 reveals nothing about the file.
  Start([](ServiceConfigValue& cfg) {
    cfg.RootPath.clear();
    cfg.LocalRootPath.clear();
  });
  auto c = LoggedIn("c1");
  std::string att;
  EXPECT_EQ(Whole(Ask(*c, Download(2, MediaPath("a.bin"), 0, 10), 2, &att)),
            LR"({"ack_msg_id":2,"msg":"download_file_range_result","read_state":false,"total_file_size":0})");
  EXPECT_EQ(att, "");
}

// A FIFO below a root has no writer: opening or reading it would hold a worker for good. Each
// request on one is answered as for a file that cannot be opened, and ten at once (one per
// worker) leave the service serving another client.
TEST_F(DownloadRequestsTest, SpecialFilesBelowTheRootsHoldNoWorker) {
  // One FIFO lies in the media folder and one in the settings root, so both download roots are
  // covered.
  const std::string fifos[] = {MediaPath("fifo"), tree.Root() + "/fifo"};
  for (const auto& f : fifos) ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
  Start();
  // The closing brace is left off because the cases below append either the is_text_data member or
  // just the brace.
  const std::string select = R"({"msg":"select_settings_by_key","msg_id":2,"key":"fifo","storage_type":"DiskStorage")";
  const std::string modify =
      R"({"msg":"get_settings_time_modify","msg_id":2,"key":"fifo","storage_type":"DiskStorage"})";
  const std::string append = R"({"msg":"append_settings_msg","msg_id":2,"key":"fifo","storage_type":"DiskStorage",)"
                             R"("type":"TextSettings","text_data":"v"})";
  const std::wstring notRead =
      LR"({"ack_msg_id":2,"msg":"download_file_range_result","read_state":false,"total_file_size":0})";
  const std::wstring noItem = LR"({"ack_msg_id":2,"client_id":"","msg":"select_settings_by_key_result"})";
  const std::wstring noStamp =
      LR"({"TimeStamp":0,"ack_msg_id":2,"client_id":"","msg":"get_settings_time_modify_result"})";
  const std::wstring notAppended =
      LR"({"ack_msg_id":2,"client_id":"","msg":"append_settings_result","result":false,"time_stamp":0})";
  // Each case goes over its own connection, which is why the requests can share msg_id 2. The
  // order matters: client i is later checked against case i.
  const std::pair<std::string, std::wstring> cases[] = {
      {Download(2, fifos[0], 0, 10), notRead},
      {Download(2, fifos[1], 0, 10), notRead},
      {select + R"(,"is_text_data":true})", noItem},
      {select + "}", noItem},
      {modify, noStamp},
      {append, notAppended},
      {Download(2, fifos[0], 5, 0), notRead},
      {Download(2, fifos[1], 0, 10), notRead},
      {select + "}", noItem},
      {modify, noStamp},
  };
  std::vector<std::unique_ptr<WireClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(LoggedIn("c" + std::to_string(clients.size())));
    // Replies are not awaited here, so the requests can be pending together; reading each one at
    // once would test a single worker at a time.
    clients.back()->Send(c.first);
  }
  auto other = LoggedIn("other");
  const bool served =
      WireClient::Text(Ask(*other, R"({"msg":"select_networks","msg_id":3})", 3), L"msg") == L"select_networks_result";
  EXPECT_TRUE(served) << "no answer to another client: the workers are held";
  // The replies are read only if the other client was served, so the test does not wait on clients
  // whose workers may be stuck.
  for (size_t i = 0; served && i < clients.size(); ++i)
    EXPECT_EQ(Whole(clients[i]->Receive()), cases[i].second) << cases[i].first;

  // A service that did block must still stop: a reader and a writer release its open calls.
  std::vector<int> ends;
  for (const auto& f : fifos) {
    // The reader must come first: a non-blocking open for writing fails on a FIFO that has no
    // reader, while one for reading succeeds without a writer.
    ends.push_back(open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ends.push_back(open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  clients.clear();
  other.reset();
  // The FIFO ends stay open until the service has stopped, so a call that reaches a FIFO during
  // shutdown still finds both sides.
  StopService();
  // A failed open left -1 in the list, which is skipped.
  for (int fd : ends)
    if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace VelmarDbService
