/*
 * Runs the service-state rule over a table of mode, running state and GUID presence, without a
 * brain or a store. Each row builds its own configuration and state, passes them through a reader
 * that counts its calls, and checks both the result and the count. The count matters as much as
 * the result, because a reader may create what it is asked for.
 */
#include "core/services_control.h"

#include <gtest/gtest.h>

#include <optional>

namespace Redundancy {
namespace {

TEST(ServicesControlTest, StandaloneIsActiveAndEveryOtherCaseFollowsTheRunningState) {
  // An empty mode stands for "no configuration" and is passed on as a null pointer, which is a
  // different case from Offline.
  constexpr std::optional<ServerRunningMode> kNoConfig;
  struct Case {
    std::optional<ServerRunningMode> mode;
    std::optional<ServerRunningState> state;  // none: nothing stored
    bool identified;                          // the state carries a configuration GUID
    ServicesControl expected;
  };
  const Case cases[] = {
      {ServerRunningMode::Standalone, std::nullopt, false, ServicesControl::Active},
      {ServerRunningMode::Standalone, ServerRunningState::Standby, true, ServicesControl::Active},
      {ServerRunningMode::Standalone, ServerRunningState::Failure, true, ServicesControl::Active},
      {ServerRunningMode::Redundancy, std::nullopt, false, ServicesControl::Inactive},
      {ServerRunningMode::Redundancy, ServerRunningState::Active, false, ServicesControl::Inactive},  // zero GUID
      {ServerRunningMode::Redundancy, ServerRunningState::Active, true, ServicesControl::Active},
      {ServerRunningMode::Redundancy, ServerRunningState::Standby, true, ServicesControl::Standby},
      {ServerRunningMode::Redundancy, ServerRunningState::Stopped, true, ServicesControl::Inactive},
      {ServerRunningMode::Redundancy, ServerRunningState::Selection, true, ServicesControl::Inactive},
      {ServerRunningMode::Redundancy, ServerRunningState::Failure, true, ServicesControl::Inactive},
      // Offline the machine does not run: the last stored running state holds.
      {ServerRunningMode::Offline, std::nullopt, false, ServicesControl::Inactive},
      {ServerRunningMode::Offline, ServerRunningState::Active, true, ServicesControl::Active},
      {ServerRunningMode::Offline, ServerRunningState::Standby, true, ServicesControl::Standby},
      {ServerRunningMode::Offline, ServerRunningState::Active, false, ServicesControl::Inactive},
      // Without a configuration too.
      {kNoConfig, std::nullopt, false, ServicesControl::Inactive},
      {kNoConfig, ServerRunningState::Active, true, ServicesControl::Active},
      {kNoConfig, ServerRunningState::Standby, true, ServicesControl::Standby},
      {kNoConfig, ServerRunningState::Failure, true, ServicesControl::Inactive},
  };
  for (const auto& c : cases) {
    ServerRedundancyConfig config;
    // Without a mode the configuration keeps its default, Standalone. That would give Active, but
    // the call below then passes null, so the default has no effect.
    if (c.mode) config.OperationMode = *c.mode;
    std::optional<ServerOperationState> state;
    if (c.state) {
      state.emplace();
      state->RunningState = *c.state;
      // Sets the GUID but keeps the running state assigned just above. Rows without it show that
      // Active with a zero GUID yields Inactive.
      if (c.identified) state->InitConfigKeepState();
    }
    int reads = 0;
    const auto read = [&]() -> const ServerOperationState* {
      ++reads;
      return state ? &*state : nullptr;
    };
    const std::wstring text = (c.mode ? ServerOpMode2Str(*c.mode) : L"no configuration") + L", " +
                              (c.state ? ServerOpState2Str(*c.state) : L"no state") +
                              (c.identified ? L" identified" : L"");
    EXPECT_EQ(ServicesControlOf(c.mode ? &config : nullptr, read), c.expected) << text;
    // A Standalone server needs no running state, and so never makes one.
    EXPECT_EQ(reads, c.mode == ServerRunningMode::Standalone ? 0 : 1) << text;
  }
}

}  // namespace
}  // namespace Redundancy
