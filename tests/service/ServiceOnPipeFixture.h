#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "PipeServerFixture.h"
#include "core/ApiClient.h"
#include "core/AuthController.h"
#include "core/HeartbeatService.h"
#include "core/SessionManager.h"
#include "core/SettingsController.h"
#include "support/HostilePartner.h"
#include "support/SessionsFile.h"
#include "support/UnprivilegedChild.h"
#include "transport/SignalingClient.h"

namespace veltrix {

// The service of a fresh instance on its pipe, as the tests of what other local accounts may do
// through it see it: the interactive user (uid 1000) and "nobody" each hold a terminal session, the
// pipe probe stands in for the client program where another account may run it, and a hostile
// partner can put the device into a session. The device is never logged in: the backend address
// leads nowhere.
class ServiceOnPipeFixture : public ::testing::Test {
protected:
    static constexpr uid_t kInteractiveUser = 1000;
    static constexpr uid_t kNobody = test::UnprivilegedChild::kNobody;

    void SetUp() override {
        std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
        test::writeSessions({kInteractiveUser, kNobody});
        probe_ = installProbeAsClient(root_.path() / "bin", server_);
        server_.start();
    }

    // Serves the pipe until `done` holds (true) or `limit` passes (false).
    bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        return test::HostilePartner::runUntil([&] {
            server_.pollPipe();
            return done();
        }, limit);
    }

    test::TempInstanceRoot root_;
    test::LogCapture logs_;
    SettingsController settings_;
    ApiClient api_{QUrl("https://127.0.0.1:1")};
    SignalingClient signaling_;
    HeartbeatService heartbeat_{api_};
    AuthController auth_{api_, signaling_, heartbeat_, settings_};
    SessionManager session_{nullptr, nullptr};
    test::HostilePartner partner_{session_};
    ServiceIpcServer server_{&auth_, &session_, &settings_, nullptr, nullptr};
    std::filesystem::path probe_;
};

}  // namespace veltrix
