// Sessions register brain handlers for events that may not fire for days; closing them must
// give the records back.
#include <gtest/gtest.h>

#include <vector>

#include "dbservice/service_tcp_client.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

class SessionHandlersTest : public dbservice_testing::ServiceFixture {};

TEST_F(SessionHandlersTest, HandlerCountReturnsToBaselineAfterManySessions) {
  StartService();
  size_t baseline = 0, after = 0;
  // On the brain thread the brain's calls run inline: 100,000 sessions in 1,000 at a time.
  brain->DoVoidFuncSync([&] {
    baseline = brain->GetEventHandlerCount();
    for (int batch = 0; batch < 100; ++batch) {
      std::vector<std::shared_ptr<ServiceTcpClient>> sessions;
      for (int i = 0; i < 1000; ++i)
        sessions.push_back(ServiceTcpClient::Create(*brain, L"s" + std::to_wstring(batch * 1000 + i),
                                                    VelmarDbServiceCommon::ClientType::None));
    }
    after = brain->GetEventHandlerCount();
  });
  EXPECT_EQ(after, baseline);
}

}  // namespace
}  // namespace VelmarDbService
