/*
 * Builds the ICE transport's settings from the instance configuration, with the TURN settings
 * passed in as they are. Each key falls back to a default when it is absent.
 */
#include "transport/IceServerSettings.h"

#include "platform/instance/InstanceConfig.h"

#include <cstdlib>

namespace veltrix::p2p {

namespace {

constexpr const char* kDefaultStunHost = "stun.l.google.com";
constexpr const char* kDefaultSecondaryStunHost = "stun1.l.google.com";

// Items separated by blanks (a comma in an instance-file value would make it a list).
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (char c : text + ' ') {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!item.empty()) items.push_back(std::move(item));
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

// The configured STUN servers; without a configured host the public defaults, both of them.
std::vector<std::string> stunServersFromConfig() {
    const auto host = platform::config::value("stun/host");
    if (!host) return {kDefaultStunHost, kDefaultSecondaryStunHost};
    std::vector<std::string> servers = splitList(*host);
    // A host key that is present but blank gives no STUN server at all, not the defaults.
    if (servers.empty()) return servers;
    for (auto& secondary : splitList(platform::config::value("stun/secondary_host").value_or(""))) {
        // Only the first primary host is compared, so other duplicates stay.
        if (secondary != servers.front()) servers.push_back(std::move(secondary));
    }
    return servers;
}

}  // namespace

int portFromConfig(const char* key, int fallback) {
    const auto value = platform::config::value(key);
    if (!value) return fallback;
    char* end = nullptr;
    const long port = std::strtol(value->c_str(), &end, 10);
    // The whole value must be a number in 1..65535; "3478x", "", "0" or "70000" gives the
    // fallback.
    return end != value->c_str() && *end == '\0' && port > 0 && port <= 65535 ? static_cast<int>(port) : fallback;
}

IceTransport::Settings iceSettingsFromConfig(const TurnServerConfig& turn) {
    IceTransport::Settings settings;
    settings.stunServers = stunServersFromConfig();
    settings.stunPort = portFromConfig("stun/port", kDefaultStunPort);
    settings.localAddresses = splitList(platform::config::value("p2p/localAddresses").value_or(""));
    // Only the exact, case-sensitive "relay" makes ICE use relayed candidates only.
    settings.relayOnly = platform::config::value("p2p/iceTransportPolicy").value_or("") == "relay";
    settings.turn = turn;
    return settings;
}

}  // namespace veltrix::p2p
