#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>

namespace veltrix {

// Decides, on the Target, whether a partner's session request may take this side: any registered
// device can ask, and the password is proven only after the answer, so a request alone proves
// nothing. The gate keeps per requesting device:
// - whether it proved the password here before (a packet opened with the session key); such a
//   device goes first: it may replace a session whose partner has proven nothing;
// - how many requests it made here in the last kMemory without proving the password: a session
//   whose partner has proven nothing is replaced by a request of a device that asked no more
//   often than that partner did, so a device that floods requests never displaces an owner who
//   asks now and then, while an owner displaces a flooder at once. A partner that has had
//   kProofGrace to prove the password and did not may also be replaced by any device that asked
//   at most kFewRequests times (an owner trying again after a stranger's single request).
// A session whose partner has proven the password is never replaced by a request. Nothing of
// this reaches the wire: a declined request is closed as any Target that cannot take a session
// closes it.
class SessionRequestGate {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // How long unproven requests of a device count against it.
    static constexpr std::chrono::minutes kMemory{10};
    static constexpr std::chrono::seconds kProofGrace{10};
    static constexpr int kFewRequests = 3;
    // A device asking again for its own pending session replaces it only after this long: a
    // viewer that gave up and tries again, not a loop.
    static constexpr std::chrono::seconds kOwnRetryInterval{2};
    // Devices remembered at most; the one heard from longest ago goes first.
    static constexpr std::size_t kMaxDevices = 1024;

    // What this side holds when a request comes.
    struct Holding {
        bool session = false;        // a session that is neither idle nor failed
        bool partnerProven = false;  // its partner has proven the password
        QString partner;             // its partner's device id
    };

    explicit SessionRequestGate(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // Counts the request of `requester` and says whether it may take this side.
    bool admit(const QString& requester, const Holding& holding);
    // `device` proved the password in the session at hand.
    void partnerProved(const QString& device);
    bool provedBefore(const QString& device) const;

private:
    struct Device {
        bool proved = false;
        int unprovenRequests = 0;
        std::chrono::steady_clock::time_point lastRequest{};
        std::chrono::steady_clock::time_point lastAdmitted{};
    };
    Device& device(const QString& id);
    bool decide(const QString& requester, const Device& asking, const Holding& holding,
                std::chrono::steady_clock::time_point now, bool askedBefore,
                std::chrono::steady_clock::time_point previousRequest) const;

    Clock clock_;
    QHash<QString, Device> devices_;
};

}  // namespace veltrix
