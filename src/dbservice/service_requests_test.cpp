// The service's settings, its redundancy mode, file ranges, patterns and the play log, each
// through the running service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "dbmodel/msg/service_msg.h"
#include "dbservice/patterns_manager.h"
#include "dbservice/service_tcp_client.h"
#include "dbservice/testing/recording_connect.h"
#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::StoredDataFixture;
using dbservice_testing::WireClient;
using testing_settings::SettingsTree;

// Fills n bytes with a pattern that does not repeat every 256 bytes, so data read 256 bytes off
// its place differs from what was asked for. Without the i / 253 term byte 256 would equal byte 0;
// with it byte 0 is 0, while byte 256 is 3328 + 1, which truncates to 1.
std::string Bytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 13 + i / 253);
  return bytes;
}

// Common ground for the request tests. A test writes its files and changes the database first,
// then starts the service, logs a client in and compares replies, mostly as whole JSON texts so
// that an added or lost member fails too.
class ServiceRequestsTest : public StoredDataFixture {
 protected:
  // Numbers as the suite's JSON writer puts them: above 2^63 - 1 they wrap to negative.
  static std::string Download(int id, const std::string& path, uint64_t from, uint64_t size) {
    // UINT64_MAX goes out as -1, while 2^40 stays 1099511627776. The range cases below rely on the
    // service reading -1 back as the huge unsigned value.
    const auto num = [](uint64_t v) { return std::to_string(static_cast<int64_t>(v)); };
    // The path is pasted in without JSON escaping, so a path holding a quote or a backslash would
    // break the message.
    return "{\"msg\":\"download_file_range\",\"msg_id\":" + std::to_string(id) + ",\"file_path\":\"" + path +
           "\",\"position_from\":" + num(from) + ",\"size\":" + num(size) + "}";
  }
  std::string MediaPath(const std::string& name) const { return media.Path(name); }
  // Joins every record the process log hands back, one per line, for the text of a failed
  // assertion.
  static std::string LogTail() {
    std::string out;
    for (const auto& r : core_test::ProcessLog()->Records()) out += std::string(r.begin(), r.end()) + "\n";
    return out;
  }
};

// Both ways out are checked: the reply carries an empty DbPassword, and no log record holds the
// password. The password is an unusual text so that finding it in the log cannot be a coincidence.
TEST_F(ServiceRequestsTest, ServiceSettingsNeverCarryThePassword) {
  Start([](ServiceConfigValue& cfg) { cfg.DbConfig.DbPassword = L"pw-Zq81"; });
  auto c = LoggedIn("c1");
  std::wstring root;  // the writer escapes "/"
  // Mirrors the writer's escaping, so a root of /tmp/m is expected as \/tmp\/m. Without it the
  // whole-text comparison below would fail on a correct reply.
  for (char ch : media.Root()) root += ch == '/' ? std::wstring(L"\\/") : std::wstring(1, static_cast<wchar_t>(ch));
  auto cfg = Config();
  EXPECT_EQ(Whole(Ask(*c, R"({"msg":"service_settings_msg","msg_id":2})", 2)),
            LR"({"ack_msg_id":2,"client_id":"","msg":"service_settings_result_msg","root_path":")" + root +
                LR"(","service_db_config":{"DbConnectionTimeout":2,"DbHost":"127.0.0.1","DbName":")" +
                cfg->DbConfig.DbName + LR"(","DbPassword":"","DbPort":)" + std::to_wstring(cfg->DbConfig.DbPort) +
                LR"(,"DbType":"Postgresql","DbUser":"postgres","Driver":""}})");
  EXPECT_EQ(Logged(L"pw-Zq81"), 0u);
}

// The settings come from the key store through the brain thread. While that thread is held,
// the read gives up after the brain's (here shortened) wait and the client hears "Reply
// timeout" instead of nothing; once it is free the same request is answered.
TEST_F(ServiceRequestsTest, ServiceSettingsAnswerReplyTimeoutWhenTheBrainThreadIsHeld) {
  // The brain is built by hand instead of through Start, so that the shortened timing is in place
  // before Init and Start run.
  brain = std::make_unique<Brain>(Info(Config()));
  Core::BrainTiming timing;
  timing.syncCallTimeout = std::chrono::milliseconds(250);
  brain->SetTiming(timing);
  ASSERT_TRUE(brain->Init().Silent().IsOk());
  ASSERT_TRUE(brain->Start().IsOk());
  started = true;
  // No socket is involved: the session is driven directly and the recording connection keeps what
  // it posts, so replies can be inspected as soon as HandleMessage returns.
  auto session = ServiceTcpClient::Create(*brain, L"c1", VelmarDbServiceCommon::ClientType::None);
  auto conn = std::make_shared<dbservice_testing::RecordingConnect>();
  const auto request = std::make_shared<Network::JsonMsgServiceSettings>();

  std::promise<void> release;
  // Blocks the brain thread until release is set. The future is shared because a plain one can
  // only be moved, which would make the lambda move-only as well.
  brain->DoVoidFuncAsync([held = release.get_future().share()] { held.wait(); });
  session->HandleMessage(request, conn);
  // Freed only after HandleMessage has returned, so the answer recorded by then cannot have come
  // from the brain thread.
  release.set_value();
  ASSERT_EQ(conn->Count(), 1u);
  const JSON::Value timedOut = conn->Last();
  EXPECT_EQ(WireClient::Text(timedOut, L"msg"), L"error");
  EXPECT_EQ(WireClient::Text(timedOut, L"txt"), L"Reply timeout");
  // The error must still name the request it belongs to, since the id is how a client matches a
  // reply to its question.
  EXPECT_EQ(WireClient::Number(timedOut, L"ack_msg_id"), static_cast<int64_t>(request->MsgId));

  // Asked again until answered: on a busy machine a read may give up once more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  JSON::Value answer;
  do {
    // The same message object is sent again, so each attempt carries the same MsgId and only the
    // latest recorded reply matters.
    session->HandleMessage(request, conn);
    answer = conn->Last();
  } while (WireClient::Text(answer, L"msg") == L"error" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(WireClient::Text(answer, L"msg"), L"service_settings_result_msg") << "no settings within 30 s";
  // Closed while the brain that the session was created on still exists.
  session->Close();
}

TEST_F(ServiceRequestsTest, RedundancyModeIsReadAndChangedByName) {
  Start();
  auto c = LoggedIn("c1");
  EXPECT_EQ(Whole(Ask(*c, R"({"msg":"get_redundancy_mode_request","msg_id":2})", 2)),
            LR"({"ack_msg_id":2,"client_id":"","msg":"get_redundancy_mode_result","services_control":"Active"})");

  // Guards the vector, which the handler fills from the brain's side while the test body reads it
  // from its own thread.
  std::mutex mutex;
  std::vector<Redundancy::RedundancyControlCmd> commands;
  Sync::EventHandlerId handler{};
  // Registration runs on the brain thread and the call waits for it, so the handler is in place
  // before the first mode change is sent and no command is missed.
  brain->DoVoidFuncSync([&] {
    handler = brain->AddEventHandler(Sync::EvRedundancyControl, [&](const Sync::Event& e) {
      std::lock_guard<std::mutex> lock(mutex);
      // The cast is to a reference, so an event of another type would throw instead of being
      // recorded as a wrong command.
      commands.push_back(dynamic_cast<const Redundancy::ServerControlOperationStateEvent&>(e).cmd);
    });
  });
  // Only "Standby" steps down; any other value, an unknown name or none at all asks to be active.
  const char* const members[] = {R"(,"services_control":"Standby")", R"(,"services_control":"Active")",
                                 R"(,"services_control":"Inactive")", R"(,"services_control":"Bogus")", ""};
  // The five changes take the ids 3 to 7, the range the loop below treats as a wrongly answered
  // change. The select with id 9 lies outside it.
  int id = 3;
  for (const char* member : members)
    c->Send(std::string(R"({"msg":"change_redundancy_mode_request","msg_id":)") + std::to_string(id++) + member + "}");
  // Requests of one client run in order: anything they answered comes before this reply.
  c->Send(R"({"msg":"select_networks","msg_id":9})");
  // Reads past messages that answer neither the changes nor the select, such as pushes, until the
  // reply to id 9 ends the loop. A receive that yields no object fails the test, so the loop
  // cannot spin on a silent service.
  for (;;) {
    const JSON::Value v = c->Receive();
    ASSERT_EQ(v.Type(), JSON::Object) << "no reply to the select";
    const int64_t ack = WireClient::Number(v, L"ack_msg_id");
    EXPECT_FALSE(ack >= 3 && ack <= 7) << "a mode change was answered";
    if (ack == 9) break;
  }
  // Removal is itself a task on the brain thread, behind the queued commands, so all five have
  // been recorded when it returns. It also ends the handler's use of this test's local mutex and
  // vector.
  brain->DoVoidFuncSync([&] { brain->RemoveEventHandler(handler); });  // the commands were queued before
  using Redundancy::RedundancyControlCmd;
  std::lock_guard<std::mutex> lock(mutex);
  // One command per request, in sending order: the first steps down, and "Active", "Inactive",
  // "Bogus" and the missing member each become GoActive.
  EXPECT_EQ(commands, (std::vector<RedundancyControlCmd>{RedundancyControlCmd::GoStandby, RedundancyControlCmd::GoActive,
                                                         RedundancyControlCmd::GoActive, RedundancyControlCmd::GoActive,
                                                         RedundancyControlCmd::GoActive}));
}

// Covers the branch where the stored state decides. A Standalone configuration would answer
// "Active" before that state is looked at, so "Inactive" also shows that the fixture's
// configuration is not Standalone.
TEST_F(ServiceRequestsTest, OfflineModeFollowsTheStoredRunningState) {
  Start();
  // Waits for the brain thread, so the new state is stored before the client can ask for it.
  brain->DoVoidFuncSync([&] { brain->SetServerRunningMode(Redundancy::ServerRunningMode::Offline); });
  auto c = LoggedIn("c1");
  EXPECT_EQ(WireClient::Text(Ask(*c, R"({"msg":"get_redundancy_mode_request","msg_id":2})", 2), L"services_control"),
            L"Inactive");
}

TEST_F(ServiceRequestsTest, FileRangesBelowTheRoots) {
  // 17825792 is 17 * 1048576, one MiB more than the 16777216 bytes expected back from a single
  // request, so the large file has to be cut.
  const std::string small = Bytes(1000), big = Bytes(17825792);
  SettingsTree::Write(MediaPath("a.bin"), small);
  SettingsTree::Write(MediaPath("big"), big);
  SettingsTree::Write(tree.Root() + "/s.txt", "settings");
  std::filesystem::create_directory(MediaPath("dir"));
  // The link itself lies below a root but its target does not, so a check of the path's text alone
  // would let it through.
  std::filesystem::create_symlink(tree.Outside() + "/secret", MediaPath("out"));
  Start();
  auto c = LoggedIn("c1");
  // For one request, ok is the expected read_state, total the expected file size and bytes the
  // expected attachment. A bad range in a servable file still reports the size, while a refused
  // path reports 0.
  struct Case { std::string path; uint64_t from, size; bool ok; uint64_t total; std::string bytes; };
  // A start at the end of the file or a size of 0 reads nothing, and a size beyond the end is cut:
  // 990 with UINT64_MAX gives the last 10 of 1000 bytes. Adding those two in 64 bits would wrap to
  // 989, so the end must not be found by a plain sum. In "settings", offset 2 and size 3 give
  // "tti".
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
    // A starting text that no case expects, so a call that left att untouched would not pass as an
    // empty attachment.
    std::string att = "unset";
    ++id;
    const JSON::Value r = Ask(*c, Download(id, k.path, k.from, k.size), id, &att);
    ASSERT_EQ(WireClient::Text(r, L"msg"), L"download_file_range_result") << k.path << LogTail();
    // Looks for the member in the reply's JSON text, with its value directly after the colon as
    // the writer puts it.
    EXPECT_EQ(r.GetString().find(L"read_state\":" + std::wstring(k.ok ? L"true" : L"false")) != std::wstring::npos, true)
        << k.path << " " << k.from;
    EXPECT_EQ(WireClient::Number(r, L"total_file_size"), static_cast<int64_t>(k.total)) << k.path << " " << k.from;
    // The sizes are compared on their own first, so a cut at the wrong place is reported as two
    // numbers.
    EXPECT_EQ(att.size(), k.bytes.size()) << k.path << " " << k.from;
    // EXPECT_TRUE rather than EXPECT_EQ, because a mismatch in the large case would otherwise
    // print up to 16 MiB of raw bytes.
    EXPECT_TRUE(att == k.bytes) << k.path << " " << k.from;
  }
}

// A file below the media root, which is normally served, is refused once both roots are cleared.
// The reply reports a total of 0, so not even the file's size gets out.
TEST_F(ServiceRequestsTest, NoRootsServeNothing) {
  SettingsTree::Write(MediaPath("a.bin"), "abc");
  Start([](ServiceConfigValue& cfg) { cfg.RootPath.clear(); cfg.LocalRootPath.clear(); });
  auto c = LoggedIn("c1");
  std::string att;
  // The whole text also shows that a reply with nothing attached has no attachment members.
  EXPECT_EQ(Whole(Ask(*c, Download(2, MediaPath("a.bin"), 0, 10), 2, &att)),
            LR"({"ack_msg_id":2,"msg":"download_file_range_result","read_state":false,"total_file_size":0})");
  EXPECT_EQ(att, "");
}

// A FIFO below a root has no writer: opening or reading it would hold a worker for good. Each
// request on one is answered as for a file that cannot be opened, and ten at once (one per
// worker) leave the service serving another client.
TEST_F(ServiceRequestsTest, SpecialFilesBelowTheRootsHoldNoWorker) {
  // One FIFO lies below the media root for the downloads. The other lies below the settings root,
  // where the disk settings requests find it under the key "fifo" and a download can name it too.
  const std::string fifos[] = {MediaPath("fifo"), tree.Root() + "/fifo"};
  for (const auto& f : fifos) ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
  Start();
  // Left without its closing brace, so the cases can finish it either with is_text_data or as it
  // stands.
  const std::string select = R"({"msg":"select_settings_by_key","msg_id":2,"key":"fifo","storage_type":"DiskStorage")";
  const std::string modify = R"({"msg":"get_settings_time_modify","msg_id":2,"key":"fifo","storage_type":"DiskStorage"})";
  const std::string append = R"({"msg":"append_settings_msg","msg_id":2,"key":"fifo","storage_type":"DiskStorage",)"
                             R"("type":"TextSettings","text_data":"v"})";
  const std::wstring notRead = LR"({"ack_msg_id":2,"msg":"download_file_range_result","read_state":false,"total_file_size":0})";
  const std::wstring noItem = LR"({"ack_msg_id":2,"client_id":"","msg":"select_settings_by_key_result"})";
  const std::wstring noStamp = LR"({"TimeStamp":0,"ack_msg_id":2,"client_id":"","msg":"get_settings_time_modify_result"})";
  const std::wstring notAppended =
      LR"({"ack_msg_id":2,"client_id":"","msg":"append_settings_result","result":false,"time_stamp":0})";
  // Each request has its own expected reply. All of them can use id 2 because each travels on its
  // own connection.
  const std::pair<std::string, std::wstring> cases[] = {
      {Download(2, fifos[0], 0, 10), notRead}, {Download(2, fifos[1], 0, 10), notRead},
      {select + R"(,"is_text_data":true})", noItem}, {select + "}", noItem},
      {modify, noStamp}, {append, notAppended},
      {Download(2, fifos[0], 5, 0), notRead}, {Download(2, fifos[1], 0, 10), notRead},
      {select + "}", noItem}, {modify, noStamp},
  };
  std::vector<std::unique_ptr<WireClient>> clients;
  // One client per request, and no reply is awaited between sends: requests of a single client run
  // in order and so could hold no more than one worker at a time.
  for (const auto& c : cases) {
    clients.push_back(LoggedIn("c" + std::to_string(clients.size())));
    clients.back()->Send(c.first);
  }
  auto other = LoggedIn("other");
  // Kept in a variable because the replies are read only if the service still answers. Otherwise
  // each of the ten receives would have to wait for a reply that is not coming.
  const bool served =
      WireClient::Text(Ask(*other, R"({"msg":"select_networks","msg_id":3})", 3), L"msg") == L"select_networks_result";
  EXPECT_TRUE(served) << "no answer to another client: the workers are held";
  for (size_t i = 0; served && i < clients.size(); ++i)
    EXPECT_EQ(Whole(clients[i]->Receive()), cases[i].second) << cases[i].first;

  // A service that did block must still stop: a reader and a writer release its open calls.
  std::vector<int> ends;
  // The reader is opened first: a non-blocking open for writing fails while a FIFO has no reader.
  // Both ends stay open until the service has stopped, so an open call made in the meantime is
  // released too.
  for (const auto& f : fifos) {
    ends.push_back(open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ends.push_back(open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  clients.clear();
  other.reset();
  StopService();
  // An end that could not be opened is stored as a negative number and is skipped.
  for (int fd : ends)
    if (fd >= 0) close(fd);
}

TEST_F(ServiceRequestsTest, PatternsAreStoredUpdatedSelectedAndDeleted) {
  Start();
  auto c = LoggedIn("c1");
  // Each call takes its own message id, which Ask also uses to find the matching reply. Only the
  // schedule varies, so the selects below can tell the patterns apart by it.
  const auto create = [&](int id, int schedule) {
    return Ask(*c, "{\"msg\":\"create_schedule_pattern\",\"msg_id\":" + std::to_string(id) + ",\"schedule_id\":" +
                       std::to_string(schedule) + ",\"name\":\"p\",\"month_num\":1,\"week_num\":2,\"week_day\":3,"
                       "\"day_or_month_num\":4}", id);
  };
  const JSON::Value first = create(2, 1);
  const int64_t p1 = WireClient::Number(first, L"pattern_id"), t1 = WireClient::Number(first, L"time_stamp");
  EXPECT_GT(p1, 0);
  EXPECT_GT(t1, 0);
  // The id and the stamp are the database's choice, so they are checked as positive first and then
  // put into the expected text.
  EXPECT_EQ(Whole(first), L"{\"ack_msg_id\":2,\"msg\":\"create_schedule_pattern_result\",\"pattern_id\":" +
                              std::to_wstring(p1) + L",\"time_stamp\":" + std::to_wstring(t1) + L"}");
  const int64_t p2 = WireClient::Number(create(3, 2), L"pattern_id");
  EXPECT_NE(p2, p1);

  // Gives back the time stamp, which is the only sign of success here: an update is answered with
  // a result even when it changed nothing.
  const auto update = [&](int id, int64_t pattern) {
    return WireClient::Number(Ask(*c, "{\"msg\":\"update_schedule_pattern\",\"msg_id\":" + std::to_string(id) +
                                          ",\"id\":" + std::to_string(pattern) + ",\"schedule_id\":1,\"name\":\"q\"}", id),
                              L"time_stamp");
  };
  // The new stamp must be strictly later than the one from creation, so a reader comparing stamps
  // notices the change.
  EXPECT_GT(update(4, p1), t1);
  // No pattern has this id, which is reported as stamp 0 and not as an error message.
  EXPECT_EQ(update(5, 99999), 0);

  const auto select = [&](int id, int schedule) {
    return Ask(*c, "{\"msg\":\"select_schedule_patterns\",\"msg_id\":" + std::to_string(id) + ",\"schedule_id\":" +
                       std::to_string(schedule) + "}", id);
  };
  // Schedule 0 selects the patterns of all schedules, here one of schedule 1 and one of schedule
  // 2. Schedule 3 has none and gives an empty list, not an error.
  EXPECT_EQ(select(6, 0)[L"patterns"].ArraySize(), 2u);
  const JSON::Value one = select(7, 1);
  // An ASSERT, because the next line reads element 0.
  ASSERT_EQ(one[L"patterns"].ArraySize(), 1u);
  EXPECT_EQ(WireClient::Text(one[L"patterns"][0], L"name"), L"q");
  EXPECT_EQ(select(8, 3)[L"patterns"].ArraySize(), 0u);
  EXPECT_EQ(WireClient::Text(Ask(*c, "{\"msg\":\"delete_schedule_pattern\",\"msg_id\":9,\"pattern_id\":" +
                                          std::to_string(p2) + "}", 9), L"msg"), L"ok");
  EXPECT_EQ(select(10, 0)[L"patterns"].ArraySize(), 1u);

  // A failing database: every pattern request says so.
  pg.Exec(db, "alter table schedule_patterns rename to schedule_patterns_gone");
  // With the table renamed, the connection still works but each statement on patterns fails.
  EXPECT_EQ(WireClient::Text(create(11, 1), L"txt"), L"Pattern not created");
  EXPECT_EQ(WireClient::Text(Ask(*c, R"({"msg":"delete_schedule_pattern","msg_id":12,"pattern_id":1})", 12), L"txt"),
            L"Failed to delete pattern");
  const JSON::Value failed = select(13, 0);
  EXPECT_EQ(WireClient::Text(failed, L"msg"), L"error");
  // The engine's own reason is passed on, so the missing table's name appears in the text. Create
  // and delete answer with fixed texts instead.
  EXPECT_NE(WireClient::Text(failed, L"txt").find(L"schedule_patterns"), std::wstring::npos) << Whole(failed);
  // An update in a failing database looks the same to the client as one for an unknown id: stamp
  // 0.
  EXPECT_EQ(update(14, p1), 0);
}

// The client hears "ok" only for a record that is in the table, and a refused one leaves no row
// behind.
TEST_F(ServiceRequestsTest, PlayLogIsStoredOrRefused) {
  // Gives the test a record the database refuses on demand, while other values of ph_id are still
  // stored.
  pg.Exec(db, "alter table play_log add constraint refuse_666 check (ph_id <> 666)");
  Start();
  auto c = LoggedIn("c1");
  EXPECT_EQ(Whole(Ask(*c, R"({"msg":"elem_play_log_msg","msg_id":2,"ph_id":3,"block_id":"b7"})", 2)),
            LR"({"ack_msg_id":2,"msg":"ok"})");
  EXPECT_EQ(pg.QueryValue(db, "select block_id from play_log where ph_id = 3"), "b7");
  EXPECT_EQ(Whole(Ask(*c, R"({"msg":"elem_play_log_msg","msg_id":3,"ph_id":666})", 3)),
            LR"({"ack_msg_id":3,"code":0,"msg":"error","txt":"Failed to apply play log info"})");
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from play_log"), "1");
}

// The independent Python client sends each request kind once; its replies are compared whole
// (numbers the database chooses are checked, then zeroed).
TEST_F(ServiceRequestsTest, ThePythonClientGetsEveryReplyAsSpecified) {
  // Ten bytes, which the download reply with id 26 reports as total_file_size 10 beside an
  // attachment of 3.
  SettingsTree::Write(MediaPath("a.bin"), "0123456789");
  Start();
  // The script gets the port and the file's path as arguments. Its error output is merged into the
  // pipe, so a Python traceback shows up in the text of a failed assertion.
  const std::string command = std::string("python3 ") + VELMAR_STORED_DATA_CLIENT_PY + " " + std::to_string(port) +
                              " " + MediaPath("a.bin") + " 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::vector<std::wstring> replies;
  std::string all;
  char line[65536];
  while (fgets(line, sizeof(line), child) != nullptr) {
    all += line;
    JSON::Value v;
    // Lines that are no JSON object are left out of the comparison but stay in all, which the
    // assertions print.
    if (!JSON::Value::Parse(std::string(line), v) || v.Type() != JSON::Object) continue;
    const int64_t ack = WireClient::Number(v, L"ack_msg_id");
    for (const wchar_t* chosen : {L"pattern_id", L"time_stamp"}) {
      // Only the replies 17 and 19 carry numbers that differ from run to run. They are checked as
      // positive and then replaced by 1, the value written in the expected texts. Stamps in other
      // replies, such as 1234 for id 11, are compared as they came.
      if ((ack != 17 && ack != 19) || !v.Find(chosen)) continue;  // the database's numbers
      EXPECT_GT(WireClient::Number(v, chosen), 0) << ack;
      v[chosen] = 1L;
    }
    replies.push_back(v.GetString());
  }
  // pclose gives the script's exit status, so a script that fails after printing all its replies
  // still fails the test.
  ASSERT_EQ(pclose(child), 0) << all;
  const std::wstring root = [&] {
    std::wstring r;
    for (char ch : media.Root()) r += ch == '/' ? std::wstring(L"\\/") : std::wstring(1, static_cast<wchar_t>(ch));
    return r;
  }();
  const auto cfg = Config();
  // The order is part of the check, since replies are compared by position. The paths and the
  // database name and port come from the running fixture.
  const std::vector<std::wstring> expected{
      LR"({"ack_msg_id":11,"client_id":"","msg":"insert_or_update_settings_result","result":true,"time_stamp":1234})",
      LR"({"ack_msg_id":12,"client_id":"","msg":"append_settings_result","result":true,"time_stamp":5})",
      LR"({"ack_msg_id":13,"client_id":"","msg":"select_settings_by_key_result"})",
      LR"({"TimeStamp":0,"ack_msg_id":14,"client_id":"","msg":"get_settings_time_modify_result"})",
      LR"({"ack_msg_id":15,"msg":"ok"})",
      LR"({"ack_msg_id":16,"code":0,"msg":"error","txt":"Failed to delete settings"})",
      LR"({"ack_msg_id":17,"client_id":"","msg":"insert_or_update_settings_result","result":true,"time_stamp":1})",
      LR"({"IsResourceOwner":true,"ack_msg_id":18,"client_id":"","msg":"is_mync_master_result"})",
      LR"({"ack_msg_id":19,"msg":"create_schedule_pattern_result","pattern_id":1,"time_stamp":1})",
      LR"({"ack_msg_id":20,"msg":"update_schedule_pattern_result","time_stamp":0})",
      LR"({"ack_msg_id":21,"client_id":"","msg":"select_schedule_patterns_result","patterns":[]})",
      LR"({"ack_msg_id":22,"msg":"ok"})",
      LR"({"ack_msg_id":23,"msg":"ok"})",
      LR"({"ack_msg_id":24,"client_id":"","msg":"service_settings_result_msg","root_path":")" + root +
          LR"(","service_db_config":{"DbConnectionTimeout":2,"DbHost":"127.0.0.1","DbName":")" + cfg->DbConfig.DbName +
          LR"(","DbPassword":"","DbPort":)" + std::to_wstring(cfg->DbConfig.DbPort) +
          LR"(,"DbType":"Postgresql","DbUser":"postgres","Driver":""}})",
      LR"({"ack_msg_id":25,"client_id":"","msg":"get_redundancy_mode_result","services_control":"Active"})",
      LR"({"ack_msg_id":26,"att":3,"att_hex":"323334","msg":"download_file_range_result","read_state":true,"total_file_size":10})",
      LR"({"ack_msg_id":27,"client_id":"","handle_id":1,"msg":"subscribe_settings_changes_result"})",
      LR"({"ack_msg_id":28,"msg":"ok"})",
      LR"({"ack_msg_id":29,"client_id":"","handle_id":2,"msg":"subscribe_elem_play_info_result"})",
      LR"({"ack_msg_id":30,"msg":"ok"})",
      LR"({"ack_msg_id":101,"client_id":"","msg":"get_redundancy_mode_result","services_control":"Active"})",
  };
  // Stops here on a different count, because the loop below indexes both lists by the same number.
  ASSERT_EQ(replies.size(), expected.size()) << all;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(replies[i], expected[i]) << i;
  EXPECT_EQ(SettingsTree::Read(tree.Root() + "/x/y"), "");  // the file went, its folder stays
  EXPECT_TRUE(std::filesystem::is_directory(tree.Root() + "/x/y"));
}

// The manager alone: what it posts for the play-log subscribers.
class PlayLogManagerTest : public testing_db::EngineFixture {};

TEST_F(PlayLogManagerTest, AStoredRecordIsPostedWithItsIdAndEveryFieldARefusedOneNot) {
  pg.Exec(db, "alter table play_log add constraint refuse_666 check (ph_id <> 666)");
  // Collects what the manager hands to its posting callback. No service or session runs here, so
  // the effect of one call can be checked directly.
  std::vector<std::shared_ptr<VelmarDbServiceCommon::ElemPlayLogInfoEvent>> posted;
  ElemPlayLogManager manager(MakeSchedule(), [&](auto e) { posted.push_back(std::move(e)); });
  VelmarDbServiceCommon::ElemPlayLogInfo info;
  info.ph_id = 3;
  info.elem_plan_start_time = 123456;  // not stored, still announced
  ASSERT_TRUE(manager.ApplyPlayLogInfo(info));
  // ApplyPlayLogInfo writes the id given by the database into the caller's record.
  EXPECT_GT(info.id, 0u);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]->info.id, info.id);
  // The same number must appear in the caller's record, in the posted event and in the only row of
  // the table.
  EXPECT_EQ(std::to_string(info.id), pg.QueryValue(db, "select id from play_log"));
  EXPECT_EQ(posted[0]->info.elem_plan_start_time, 123456);
  EXPECT_EQ(posted[0]->subscriber_id, 0u);

  // The record is used again with its old id. The refusal must return false and post nothing, so
  // the count stays at 1.
  info.ph_id = 666;
  EXPECT_FALSE(manager.ApplyPlayLogInfo(info));
  EXPECT_EQ(posted.size(), 1u);
}

}  // namespace
}  // namespace VelmarDbService
