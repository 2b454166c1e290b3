// Who may take a session, against real session managers through the local backend: every cell
// of the replacement table walked on the real manager, a first-time owner getting in through
// floods of requests that prove nothing, and what such a flood writes to the log.
//
// The flood's requests are handed to the Target's manager as the signaling client hands them
// over (a session id, the requesting device, key material of a guessed password), from as many
// devices as the case asks for; the owner is a real device that retries as the client does.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include "core/SessionReplacementPolicy.h"
#include "core/SessionTestDevice.h"
#include "crypto/EcdhKeyExchange.h"
#include "crypto/Spake2.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"

using namespace std::chrono_literals;

namespace veltrix {
namespace {

using test::waitUntil;
using Side = SessionReplacementPolicy::Side;
using Arrival = SessionReplacementPolicy::Arrival;
using Answer = SessionReplacementPolicy::Answer;

class SessionReplacementTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;
    test::LogCapture log;
    test::RunningBackend backend{{"--no-turn"}};
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    int requestsMade = 0;

    void TearDown() override {
        if (!HasFailure()) return;
        const auto lines = log.lines();
        const std::size_t from = lines.size() > 300 ? lines.size() - 300 : 0;
        for (std::size_t i = from; i < lines.size(); ++i) std::cerr << "  log: " << lines[i] << "\n";
    }

    QUrl apiUrl() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(backend.apiPort())); }

    void start(bool relayOnly) {
        ASSERT_TRUE(backend.start()) << backend.output().toStdString();
        test::writeSessionInstanceConfig(root.path(), backend, relayOnly);
    }

    std::unique_ptr<test::SessionTestDevice> device(const QString& name) {
        auto made = std::make_unique<test::SessionTestDevice>(apiUrl());
        if (!made->bringOnline(name, apiUrl())) return nullptr;
        return made;
    }

    // A device that shares its desktop with `password`, answering the backend's requests.
    std::unique_ptr<test::SessionTestDevice> sharingDevice(const QString& name, const QString& password) {
        auto made = device(name);
        if (!made) return nullptr;
        made->acceptAutoAccepts();
        made->manager.setSessionPasswords(QString(), password);
        return made;
    }

    // A request of `requester` handed to `target` as the signaling client hands it over; what
    // the manager answered.
    bool ask(SessionManager& target, const QString& requester) {
        EcdhKeyExchange keys;
        Spake2 guess("a-guess", SessionRole::Master);
        return target.acceptHandshakeRequest(QStringLiteral("asked-%1").arg(++requestsMade), requester,
                                             QString::fromStdString(keys.publicKeyBase64()), QString(),
                                             QString::fromStdString(guess.elementHex()));
    }
    QString freshDevice() { return QStringLiteral("fresh-%1").arg(++requestsMade); }

    // Lines written at info level or above.
    std::size_t logLines() const {
        return log.countAt(spdlog::level::info, "") + log.countAt(spdlog::level::warn, "") +
               log.countAt(spdlog::level::err, "") + log.countAt(spdlog::level::critical, "");
    }
};

// ---- the table, cell by cell -----------------------------------------------------------------

// What the manager did with one request, read from the outside: the session it holds, its
// waiting requests, and what it returned.
Answer observed(bool returned, bool wasResting, const QString& sessionBefore, const QString& sessionAfter,
                std::size_t waitingBefore, std::size_t waitingAfter) {
    if (returned) return wasResting ? Answer::Take : Answer::Replace;
    if (sessionAfter != sessionBefore) return Answer::Replace;  // would be a fault of its own
    return waitingAfter > waitingBefore ? Answer::Wait : Answer::Busy;
}

const char* name(Answer answer) {
    switch (answer) {
    case Answer::Take: return "Take";
    case Answer::Replace: return "Replace";
    case Answer::Wait: return "Wait";
    case Answer::Busy: return "Busy";
    }
    return "?";
}

// The table as the README states it, written out here on its own: a cell changed in the product
// and not here (or the other way round) fails.
struct Row {
    const char* side;
    Answer proved, fresh, repeat;
};
const Row kExpected[] = {
    {"idle", Answer::Take, Answer::Take, Answer::Take},
    {"master connecting", Answer::Busy, Answer::Busy, Answer::Busy},
    {"master connected", Answer::Busy, Answer::Busy, Answer::Busy},
    {"target handshaking", Answer::Replace, Answer::Wait, Answer::Replace},
    {"target connected, partner not proven", Answer::Replace, Answer::Wait, Answer::Replace},
    {"target connected, partner proven", Answer::Busy, Answer::Busy, Answer::Busy},
    {"closing", Answer::Busy, Answer::Busy, Answer::Busy},
};

TEST_F(SessionReplacementTest, EveryCellOfTheTableHoldsOnTheRealSessionManager) {
    start(true);
    if (HasFatalFailure()) return;
    auto target = sharingDevice("target", "pass-1");
    auto owner = device("owner");
    auto colleague = device("colleague");
    auto viewed = sharingDevice("viewed", "pass-v");
    auto stranger = device("stranger");
    ASSERT_TRUE(target && owner && colleague && viewed && stranger);
    SessionManager& manager = target->manager;
    manager.setPolicyClock([this] { return now; });
    manager.setP2PTimeout(800ms);

    // The owner and a colleague proved the password here before.
    for (test::SessionTestDevice* proving : {owner.get(), colleague.get()}) {
        proving->manager.initiateSession(target->clientId(), "pass-1");
        ASSERT_TRUE(waitUntil([&] { return manager.partnerProven(); }, 40s));
        proving->manager.endSession("user_disconnect");
        ASSERT_TRUE(waitUntil([&] { return manager.state() == SessionState::Idle; }, 20s));
    }
    // Back at rest, nothing waiting, every rate and log budget renewed.
    const auto rest = [&] {
        now += SessionReplacementPolicy::kWaitLimit + 1min;
        manager.endSession("user_disconnect");
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitUntil([&] { return manager.state() == SessionState::Idle && manager.waitingRequests() == 0; }, 20s));
        for (test::SessionTestDevice* other : {owner.get(), colleague.get(), stranger.get(), viewed.get()}) {
            ASSERT_TRUE(waitUntil([&] {
                return other->state() == SessionState::Idle || other->state() == SessionState::Failed ||
                       other->state() == SessionState::Connecting;
            }, 20s));
            if (other->state() != SessionState::Idle && other->state() != SessionState::Failed)
                other->manager.endSession("user_disconnect");
        }
        test::runEventsFor(200ms);
    };
    // Brings the Target into the row; the partner of its session, if any.
    const auto enter = [&](int row) -> QString {
        switch (row) {
        case 0:
            return QString();
        case 1:  // connecting to view a device that does not answer yet
            viewed->manager.setSessionPasswords(QString(), "pass-v");
            manager.initiateSession(stranger->clientId(), "pass-x");
            EXPECT_TRUE(waitUntil([&] { return manager.state() == SessionState::Handshaking; }, 20s));
            return stranger->clientId();
        case 2:  // viewing
            manager.initiateSession(viewed->clientId(), "pass-v");
            EXPECT_TRUE(waitUntil([&] { return manager.state() == SessionState::Connected; }, 40s));
            return viewed->clientId();
        case 3: {  // a request whose Master never goes on: no transport comes up
            manager.setP2PTimeout(60s);
            const QString partner = freshDevice();
            EXPECT_TRUE(ask(manager, partner));
            manager.setP2PTimeout(800ms);
            EXPECT_EQ(manager.state(), SessionState::Connecting);
            return partner;
        }
        case 4: {  // a stranger's request through the backend: the Target sits in the relay room alone
            EcdhKeyExchange keys;
            Spake2 guess("a-guess", SessionRole::Master);
            stranger->api.createSession(target->clientId(), QString(), QStringLiteral("remote_control"),
                                        QString::fromStdString(keys.publicKeyBase64()),
                                        QString::fromStdString(guess.elementHex()));
            EXPECT_TRUE(waitUntil([&] { return manager.state() == SessionState::Connected; }, 20s));
            EXPECT_FALSE(manager.partnerProven());
            return stranger->clientId();
        }
        case 5:
            owner->manager.initiateSession(target->clientId(), "pass-1");
            EXPECT_TRUE(waitUntil([&] { return manager.partnerProven(); }, 40s));
            return owner->clientId();
        }
        return QString();
    };
    const auto requesterOf = [&](Arrival arrival, const QString& partner) {
        switch (arrival) {
        case Arrival::Proved: return partner == owner->clientId() ? colleague->clientId() : owner->clientId();
        case Arrival::Fresh: return freshDevice();
        case Arrival::Repeat: return partner;
        }
        return QString();
    };

    for (int row = 0; row < 7; ++row) {
        for (const Arrival arrival : {Arrival::Proved, Arrival::Fresh, Arrival::Repeat}) {
            const Answer expected = arrival == Arrival::Proved  ? kExpected[row].proved
                                    : arrival == Arrival::Fresh ? kExpected[row].fresh
                                                                : kExpected[row].repeat;
            SCOPED_TRACE(std::string(kExpected[row].side) + " / " +
                         (arrival == Arrival::Proved ? "proved" : arrival == Arrival::Fresh ? "fresh" : "repeat"));
            std::optional<Answer> answer;
            const auto askNow = [&](const QString& requester) {
                const bool resting = manager.state() == SessionState::Idle || manager.state() == SessionState::Failed;
                const QString before = manager.sessionId();
                const std::size_t waitingBefore = manager.waitingRequests();
                const bool returned = ask(manager, requester);
                answer = observed(returned, resting, before, manager.sessionId(), waitingBefore, manager.waitingRequests());
            };
            if (row == 0 && arrival == Arrival::Repeat) {
                // A waiting device asks again in the moment its session ended and before a waiting
                // request is taken up.
                enter(3);
                const QString waiting = freshDevice();
                ASSERT_FALSE(ask(manager, waiting));
                ASSERT_EQ(manager.waitingRequests(), 1u);
                manager.endSession("user_disconnect");
                now += SessionReplacementPolicy::kFreshTakeInterval;
                askNow(waiting);
            } else if (row == 6) {
                // While the session ends, from inside its end.
                const QString partner = enter(5);
                QMetaObject::Connection during = QObject::connect(&manager, &SessionManager::stateChanged, [&](SessionState s) {
                    if (s == SessionState::Closing) askNow(requesterOf(arrival, partner));
                });
                manager.endSession("user_disconnect");
                QObject::disconnect(during);
            } else {
                const QString partner = enter(row);
                if (HasFailure()) return;
                askNow(requesterOf(arrival, partner));
            }
            ASSERT_TRUE(answer.has_value());
            EXPECT_STREQ(name(*answer), name(expected));
            rest();
            if (HasFatalFailure()) return;
        }
    }
    // A repeat replaces at most once per interval: faster, it is declined.
    const QString partner = enter(3);
    now += 1min;
    ASSERT_TRUE(ask(manager, partner));
    now += SessionReplacementPolicy::kRepeatInterval / 2;
    const QString session = manager.sessionId();
    EXPECT_FALSE(ask(manager, partner));
    EXPECT_EQ(manager.sessionId(), session);
    now += SessionReplacementPolicy::kRepeatInterval;
    EXPECT_TRUE(ask(manager, partner));
    // An idle side takes a device that never proved the password at most once per interval; in
    // it, the request waits.
    rest();
    ASSERT_TRUE(ask(manager, freshDevice()));
    manager.endSession("user_disconnect");
    EXPECT_FALSE(ask(manager, freshDevice()));
    EXPECT_EQ(manager.waitingRequests(), 1u);
    EXPECT_EQ(manager.state(), SessionState::Idle);
    now += SessionReplacementPolicy::kFreshTakeInterval;
    EXPECT_TRUE(ask(manager, freshDevice()));
}

// ---- a first-time owner against floods -------------------------------------------------------

// The owner has never proven the password at the Target; it asks as the client does (CONNECT
// every 2 s while it is not connected) while the flood goes on, and must be the Target's proven
// partner within the case's limit.
TEST_F(SessionReplacementTest, AFirstTimeOwnerGetsInThroughAFloodOfRequestsThatProveNothing) {
    start(false);
    if (HasFatalFailure()) return;
    struct Case {
        const char* what;
        int devices;  // 0: a fresh device for every request
        std::chrono::milliseconds every;
        std::chrono::seconds limit;
    };
    const Case cases[] = {
        {"fresh devices, 5 a second", 0, 200ms, 10s},
        {"fresh devices, 10 a second", 0, 100ms, 10s},
        {"fresh devices, 20 a second", 0, 50ms, 10s},
        {"14 devices, each every 2 s", 14, 2000ms / 14, 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto target = sharingDevice("target", "pass-1");
        auto owner = device("owner");
        ASSERT_TRUE(target && owner);
        SessionManager& manager = target->manager;
        manager.setP2PTimeout(15s);
        owner->manager.setP2PTimeout(15s);

        int asked = 0;
        QTimer flood;
        flood.setInterval(c.every);
        QObject::connect(&flood, &QTimer::timeout, [&] {
            const QString requester = c.devices == 0 ? freshDevice() : QStringLiteral("pest-%1").arg(asked % c.devices);
            ++asked;
            ask(manager, requester);
        });
        flood.start();
        test::runEventsFor(1s);  // the flood holds the Target before the owner comes

        QTimer retry;
        retry.setInterval(2s);
        int attempts = 0;
        const auto connect = [&] {
            if (owner->state() != SessionState::Idle && owner->state() != SessionState::Failed) return;
            ++attempts;
            owner->manager.initiateSession(target->clientId(), "pass-1");
        };
        QObject::connect(&retry, &QTimer::timeout, connect);
        connect();
        retry.start();
        QElapsedTimer waited;
        waited.start();
        const bool in = waitUntil([&] {
            return manager.partnerProven() && manager.remoteClientId() == owner->clientId();
        }, c.limit);
        const auto took = waited.elapsed();
        retry.stop();
        EXPECT_TRUE(in) << "owner kept out for " << took << " ms, " << attempts << " attempt(s), " << asked
                        << " flood request(s)";
        // The owner keeps its session while the flood goes on.
        test::runEventsFor(1s);
        flood.stop();
        EXPECT_EQ(manager.remoteClientId(), owner->clientId());
        EXPECT_EQ(owner->state(), SessionState::Connected);
        EXPECT_EQ(manager.waitingRequests(), 0u);
        owner->manager.endSession("user_disconnect");
        test::runEventsFor(300ms);
        if (HasFatalFailure()) return;
    }
}

// ---- a viewer under a flood ------------------------------------------------------------------

// A device that views, or is connecting to view, is busy for every request: 20 a second from fresh
// devices end nothing, on either side.
TEST_F(SessionReplacementTest, AViewingOrConnectingDeviceKeepsItsSessionThroughAFlood) {
    start(true);
    if (HasFatalFailure()) return;
    auto viewer = device("viewer");
    auto viewed = sharingDevice("viewed", "pass-v");
    ASSERT_TRUE(viewer && viewed);
    viewer->manager.setP2PTimeout(800ms);
    viewed->manager.setP2PTimeout(800ms);
    int asked = 0;
    QTimer flood;
    flood.setInterval(50);
    QObject::connect(&flood, &QTimer::timeout, [&] {
        ++asked;
        ask(viewer->manager, freshDevice());
    });
    // The flood starts while the viewer is still connecting.
    viewer->manager.initiateSession(viewed->clientId(), "pass-v");
    flood.start();
    ASSERT_TRUE(waitUntil([&] {
        return viewer->state() == SessionState::Connected && viewed->state() == SessionState::Connected;
    }, 40s));
    const QString session = viewer->manager.sessionId();
    test::runEventsFor(3s);
    flood.stop();
    EXPECT_GT(asked, 40);
    EXPECT_EQ(viewer->state(), SessionState::Connected);
    EXPECT_EQ(viewed->state(), SessionState::Connected);
    EXPECT_EQ(viewer->manager.sessionId(), session);
    EXPECT_EQ(viewer->manager.role(), SessionRole::Master);
    EXPECT_EQ(std::count(viewer->states.begin(), viewer->states.end(), SessionState::Connected), 1);
    EXPECT_EQ(viewer->manager.waitingRequests(), 0u);
    EXPECT_FALSE(log.contains("Ending session"));
}

// ---- what a flood writes to the log ----------------------------------------------------------

// A minute and more of 20 requests a second, each from a fresh device, while a request whose
// Master never goes on holds the Target: at most 60 lines a minute in all, and the lines that
// were left out are counted.
TEST_F(SessionReplacementTest, AFloodOfFreshDevicesWritesABoundedLogWithTheCountLeftOut) {
    start(false);
    if (HasFatalFailure()) return;
    auto target = sharingDevice("target", "pass-1");
    auto stranger = device("stranger");
    ASSERT_TRUE(target && stranger);
    SessionManager& manager = target->manager;
    manager.setPolicyClock([this] { return now; });
    manager.setP2PTimeout(10min);
    // A real request through the backend, whose Master never goes on.
    EcdhKeyExchange keys;
    Spake2 guess("a-guess", SessionRole::Master);
    stranger->api.createSession(target->clientId(), QString(), QStringLiteral("remote_control"),
                                QString::fromStdString(keys.publicKeyBase64()), QString::fromStdString(guess.elementHex()));
    ASSERT_TRUE(waitUntil([&] { return manager.state() == SessionState::Connecting; }, 20s));
    test::runEventsFor(500ms);

    const std::size_t before = logLines();
    const int minuteOfRequests = 20 * 60;
    for (int i = 0; i < minuteOfRequests + 100; ++i) {
        ask(manager, freshDevice());
        now += 50ms;
        if (i % 50 == 0) QCoreApplication::processEvents();
    }
    test::runEventsFor(500ms);
    const std::size_t written = logLines() - before;
    if (written > 65u)
        for (const std::string& line : log.lines()) std::cerr << "  all: " << line << "\n";
    EXPECT_LE(written, 2u * 30u + 5u);  // two minutes begun: 30 lines each, and little else
    EXPECT_EQ(manager.state(), SessionState::Connecting);
    EXPECT_GE(manager.waitingRequests(), 1u);
    bool toldLeftOut = false;
    for (const std::string& line : log.lines()) {
        if (line.find("line(s) about other requests left out") != std::string::npos &&
            line.find(", 0 line(s) about") == std::string::npos) {
            toldLeftOut = true;
        }
    }
    EXPECT_TRUE(toldLeftOut);
}

}  // namespace
}  // namespace veltrix
