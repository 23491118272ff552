// An independent speaker of the format: a python3 client against a test server.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "jsonmsg/json_message_xchange.h"
#include "jsonmsg/testing/jsonmsg_test_util.h"
#include "net/net_factory.h"

namespace {

using namespace jsonmsg_testing;

struct Named : Network::JsonMsg {
  explicit Named(const std::wstring& n) : JsonMsg(n) {}
};
// Every name is accepted, so the callbacks tell messages apart by Name alone.
struct AnyFactory : Network::IJsonMsgFactory {
  Network::JsonMsg* CreateJsonMsg(const std::wstring& name) override { return new Named(name); }
};

// The reply is tied to its request by AckMsgId. The size has to be taken before the attachment is
// moved away.
void Reply(Network::IJsonTcpConnect& c, const Network::JsonMsg& request, std::vector<char> attachment = {}) {
  Network::JsonMsgOk ok;
  ok.AckMsgId = request.MsgId;
  ok.AttachmentSize = attachment.size();
  ok.Attachment = std::move(attachment);
  c.Post(ok);
}

// The client logs in, has an attachment echoed and makes the server ask a question of its own; its
// exit status and printed text decide the result together with serverSendOk.
TEST(JsonClientTest, PythonClientSpeaksTheFormat) {
  std::unique_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"J", true, 1, false));
  std::unique_ptr<Network::IJsonMessageXchange> xchange(Network::CreateJsonMessageXchange(L"Py", 0));
  AnyFactory factory;
  std::vector<std::thread> askers;
  std::mutex mutex;
  std::atomic<bool> serverSendOk{false};
  Network::JsonMessageXchangeInfo info;
  info.factory = &factory;
  info.onLogin = [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<const Network::JsonMsg>& m,
                    uint64_t) -> std::wstring {
    if (m->Name != L"login") return L"";
    Reply(*c, *m);
    return L"py";
  };
  info.onMessage = [&](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    if (m->Name == L"echo") Reply(*c, *m, m->Attachment);
    if (m->Name != L"ask_me") return;
    // A Send waits for its reply, which only this network thread can deliver: ask from another.
    std::lock_guard<std::mutex> lock(mutex);
    // The connection is captured by value, so it stays alive after the callback returns. "done" is
    // posted whether or not the Send succeeded.
    askers.emplace_back([&serverSendOk, c] {
      Named question(L"question");
      std::shared_ptr<Network::JsonMsg> answer;
      ErrInfo err = c->Send(question, answer);
      serverSendOk = err.IsOk() && answer && answer->Name == L"ok";
      Named done(L"done");
      c->Post(done);
    });
  };
  ASSERT_TRUE(xchange->Init(*net, info).IsOk());
  const uint16_t port = FreePort();
  ASSERT_TRUE(xchange->StartJsonServer(L"127.0.0.1", port, false).IsOk());

  // Standard error is merged in because popen reads only standard output; a Python traceback then
  // shows in the failure message.
  const std::string command = std::string("python3 ") + VELMAR_JSON_CLIENT_PY + " " + std::to_string(port) + " 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char line[512];
  while (fgets(line, sizeof(line), child)) output += line;
  // The output has been read to its end by now, so the client cannot block on a full pipe while
  // pclose waits for it.
  const int status = pclose(child);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("client ok"), std::string::npos) << output;
  {
    // The asking threads never take this lock, so joining them under it cannot block them.
    // serverSendOk is final only after the join.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& t : askers) t.join();
  }
  EXPECT_TRUE(serverSendOk.load());
  // Stopped explicitly while the factory, the mutex and the thread list still exist: they are
  // declared after xchange and so are destroyed before it.
  xchange->Stop();
}

}  // namespace
