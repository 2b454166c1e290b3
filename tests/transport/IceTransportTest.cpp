// Which of the peer's candidates this side's ICE agent takes: the peer names the addresses, so
// only unicast ones, and loopback only where this side offers loopback itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "transport/IceCandidate.h"
#include "transport/IceTransport.h"
#include "transport/NetworkThread.h"

namespace veltrix {
namespace {

// Loopback in IPv4, IPv6 and IPv4-mapped form; each is taken only when this side offers loopback.
const std::vector<std::string> kLoopback = {"127.0.0.1", "127.5.6.7", "::1", "::ffff:127.0.0.1"};
// Unspecified, multicast and broadcast addresses in each form, refused whether or not loopback is
// offered.
const std::vector<std::string> kNeverProbed = {"0.0.0.0", "::", "::ffff:0.0.0.0", "224.0.0.251", "239.255.255.250",
                                               "ff02::1", "255.255.255.255", "::ffff:255.255.255.255"};
// Includes fe80::1: link-local counts as unicast here and is always taken.
const std::vector<std::string> kUnicast = {"192.0.2.7", "10.1.2.3", "2001:db8::7", "fe80::1"};

TEST(IceCandidateAddresses, OnlyUnicastAndLoopbackOnlyWhereThisSideOffersIt) {
    for (const bool loopbackOffered : {false, true}) {
        for (const std::string& address : kUnicast) EXPECT_TRUE(IceCandidate::mayProbe(address, loopbackOffered)) << address;
        for (const std::string& address : kLoopback)
            EXPECT_EQ(IceCandidate::mayProbe(address, loopbackOffered), loopbackOffered) << address;
        for (const std::string& address : kNeverProbed)
            EXPECT_FALSE(IceCandidate::mayProbe(address, loopbackOffered)) << address;
    }
    // A string that does not parse as an address is refused even with loopback offered.
    EXPECT_FALSE(IceCandidate::mayProbe("not an address", true));
}

// The agent holds (and so probes) only the candidates the rule lets through.
TEST(IceTransportRemoteCandidates, ThePeersCandidatesAtForbiddenAddressesAreNotProbed) {
    test::LogCapture log;
    NetworkThread thread("ice-test");
    struct Case {
        std::vector<std::string> localAddresses;
        std::size_t taken;
    };
    const Case cases[] = {
        {{}, kUnicast.size()},
        {{"192.0.2.1"}, kUnicast.size()},
        {{"127.0.0.1"}, kUnicast.size() + kLoopback.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.localAddresses.empty() ? std::string("every interface") : c.localAddresses.front());
        std::size_t taken = 0;
        thread.invoke([&] {
            IceTransport::Settings settings;
            settings.localAddresses = c.localAddresses;
            // The callbacks do nothing: the test only counts what the agent keeps.
            IceTransport ice(settings, {[](const IceCandidate&) {}, [] {}, [](IceTransport::State) {},
                                        [](const std::uint8_t*, std::size_t) {}});
            ice.setRemoteCredentials("ufrag", "password-of-twenty-two");
            // Ports rise from 40000 and each foundation is built from its port, so every candidate
            // differs in both.
            int port = 40000;
            for (const auto* list : {&kLoopback, &kNeverProbed, &kUnicast}) {
                for (const std::string& address : *list) {
                    IceCandidate candidate;
                    candidate.foundation = "f" + std::to_string(port);
                    candidate.priority = 100;
                    candidate.address = address;
                    candidate.port = static_cast<std::uint16_t>(port++);
                    ice.addRemoteCandidate(candidate);
                }
            }
            // Read inside invoke, while the agent still lives on the network thread.
            taken = ice.remoteCandidateCount();
        });
        EXPECT_EQ(taken, c.taken);
    }
    // Three cases make three agents, and each of them refuses some candidates.
    EXPECT_EQ(log.count("refused: not an address this side probes"), 3u);  // one warning per agent
}

}  // namespace
}  // namespace veltrix
