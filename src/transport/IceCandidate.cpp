/*
 * Turns candidate text received from a peer into an IceCandidate, writes one back as text, and
 * judges which addresses may be probed. parse() strips an optional "a=", requires "candidate:",
 * rejects control bytes, splits at single blanks and checks each field at its fixed position, then
 * takes an optional raddr/rport pair and name/value extension pairs. The first failing check ends
 * parsing with its reason. addressKind() classifies a literal address with inet_pton, and
 * mayProbe() maps that kind to a yes or no.
 */
#include "transport/IceCandidate.h"

#include <QString>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace veltrix {

namespace {

constexpr std::size_t kMaxFoundationSize = 32;
// Extension pairs after the type (generation, ufrag, network-id, ...); values are not used.
constexpr std::size_t kMaxExtensions = 16;

// Returns nullopt so a check can end parse() in one statement; a null `error` just skips the
// reason.
std::nullopt_t refuse(std::string* error, const char* reason) {
    if (error) *error = reason;
    return std::nullopt;
}

// Splits at every single blank, so doubled, leading or trailing blanks yield empty tokens: "a  b"
// gives "a", "", "b" and "a " gives "a", "". These fail later checks and are never skipped. Empty
// text gives one empty token.
std::vector<std::string_view> splitBlanks(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(' ', start);
        tokens.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return tokens;
}

bool isIceChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Digits only, at most ten of them; from_chars then catches what is still too big, e.g.
// "4294967296" overflows a 32-bit value and fails. Leading zeros pass: "007" is 7.
template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Parses into 32 bits so "70000" fails the range check instead of wrapping; zero passes here and
// callers decide about it.
bool parsePort(std::string_view text, std::uint16_t& port) {
    std::uint32_t value = 0;
    if (!parseNumber(text, value) || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// A literal address: dotted IPv4 or IPv6 without a zone. Host names (mDNS ".local" ones among
// them) would need a resolver this transport does not run for peers.
bool isAddressLiteral(std::string_view text) {
    // inet_pton needs a NUL-terminated string, hence the copy. An IPv6 zone such as "%eth0" fails
    // to parse.
    if (text.empty() || text.size() > 45) return false;
    const std::string copy(text);
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, copy.c_str(), &v4) == 1 || inet_pton(AF_INET6, copy.c_str(), &v6) == 1;
}

std::optional<IceCandidate::Type> typeFromName(std::string_view name) {
    if (name == "host") return IceCandidate::Type::Host;
    if (name == "srflx") return IceCandidate::Type::ServerReflexive;
    if (name == "prflx") return IceCandidate::Type::PeerReflexive;
    if (name == "relay") return IceCandidate::Type::Relayed;
    return std::nullopt;
}

}  // namespace

const char* IceCandidate::typeName(Type type) {
    switch (type) {
    case Type::Host:
        return "host";
    case Type::ServerReflexive:
        return "srflx";
    case Type::PeerReflexive:
        return "prflx";
    case Type::Relayed:
        return "relay";
    }
    return "host";
}

std::optional<IceCandidate> IceCandidate::parse(std::string_view text, std::string* error) {
    if (text.size() > kMaxTextSize) return refuse(error, "too long");
    if (text.substr(0, 2) == "a=") text.remove_prefix(2);
    constexpr std::string_view kPrefix = "candidate:";
    if (text.substr(0, kPrefix.size()) != kPrefix) return refuse(error, "not a candidate");
    text.remove_prefix(kPrefix.size());
    // Refuses tab, CR, LF, NUL and the other bytes below 0x21; only the plain blank passes, and
    // bytes from 0x80 up are not checked here.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x21 && c != ' ') return refuse(error, "control character");

    const std::vector<std::string_view> tokens = splitBlanks(text);
    // The eight fixed fields are foundation, component, transport, priority, address, port, the
    // literal "typ" and the type.
    if (tokens.size() < 8 || tokens[6] != "typ") return refuse(error, "too few fields");

    IceCandidate candidate;
    const std::string_view foundation = tokens[0];
    if (foundation.empty() || foundation.size() > kMaxFoundationSize) return refuse(error, "bad foundation");
    for (char c : foundation)
        if (!isIceChar(c)) return refuse(error, "bad foundation");
    candidate.foundation = std::string(foundation);

    std::uint32_t component = 0;
    // A malformed component and a well-formed one other than 1 (such as 2) get different reasons.
    if (!parseNumber(tokens[1], component) || component < 1 || component > 256)
        return refuse(error, "bad component");
    if (component != 1) return refuse(error, "component other than 1");
    const QLatin1String protocol(tokens[2].data(), static_cast<qsizetype>(tokens[2].size()));
    // The view is not NUL-terminated, so its size is given explicitly; "UDP" and "udp" both pass.
    if (protocol.compare(QLatin1String("udp"), Qt::CaseInsensitive) != 0) return refuse(error, "transport other than UDP");
    if (!parseNumber(tokens[3], candidate.priority) || candidate.priority == 0)
        return refuse(error, "bad priority");
    if (!isAddressLiteral(tokens[4])) return refuse(error, "address is not a literal IP address");
    candidate.address = std::string(tokens[4]);
    // Port 0 is refused here; the related port at 225 may be 0.
    if (!parsePort(tokens[5], candidate.port) || candidate.port == 0) return refuse(error, "bad port");
    const auto type = typeFromName(tokens[7]);
    if (!type) return refuse(error, "unknown candidate type");
    candidate.type = *type;

    std::size_t next = 8;
    // raddr counts only directly after the type and must be followed by rport; a lone trailing
    // "raddr" falls through as one odd extension token.
    if (next + 1 < tokens.size() && tokens[next] == "raddr") {
        if (!isAddressLiteral(tokens[next + 1])) return refuse(error, "bad related address");
        candidate.relatedAddress = std::string(tokens[next + 1]);
        next += 2;
        if (next + 1 >= tokens.size() || tokens[next] != "rport" || !parsePort(tokens[next + 1], candidate.relatedPort))
            return refuse(error, "related address without port");
        next += 2;
    }
    // The rest must be name/value pairs, at most 16: "generation 0 ufrag x" is two pairs. A later
    // "raddr" is just another extension name.
    const std::size_t extensionTokens = tokens.size() - next;
    if (extensionTokens % 2 != 0 || extensionTokens / 2 > kMaxExtensions)
        return refuse(error, "bad extensions");
    // Catches empty tokens among the extensions, such as those from a trailing blank.
    for (std::size_t i = next; i < tokens.size(); ++i)
        if (tokens[i].empty()) return refuse(error, "empty field");
    return candidate;
}

IceCandidate::AddressKind IceCandidate::addressKind(std::string_view address) {
    // Input longer than 64 bytes is truncated, which no valid literal is.
    const std::string copy(address.substr(0, 64));
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) return AddressKind::NotUnicast;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return AddressKind::Loopback;
        if (!IN6_IS_ADDR_V4MAPPED(&v6) && !IN6_IS_ADDR_V4COMPAT(&v6)) return AddressKind::Unicast;
        // An IPv4 address written as IPv6 is judged as the IPv4 address it is.
        std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
    } else if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) {
        return AddressKind::NotUnicast;
    }
    const std::uint32_t host = ntohl(v4.s_addr);
    if (host == 0 || host == 0xFFFFFFFFu || (host >> 28) == 0xE) return AddressKind::NotUnicast;
    if ((host >> 24) == 127) return AddressKind::Loopback;
    return AddressKind::Unicast;
}

bool IceCandidate::mayProbe(std::string_view address, bool loopbackOffered) {
    switch (addressKind(address)) {
    case AddressKind::Unicast:
        return true;
    case AddressKind::Loopback:
        return loopbackOffered;
    case AddressKind::NotUnicast:
        return false;
    }
    return false;
}

// Always writes component 1 and "UDP", which parse() accepts case-insensitively; extensions are
// not kept, and a related address is written only for non-host types.
std::string IceCandidate::toString() const {
    std::string text = "candidate:" + foundation + " 1 UDP " + std::to_string(priority) + ' ' + address + ' ' +
                       std::to_string(port) + " typ " + typeName(type);
    if (type != Type::Host && !relatedAddress.empty())
        text += " raddr " + relatedAddress + " rport " + std::to_string(relatedPort);
    return text;
}

}  // namespace veltrix
