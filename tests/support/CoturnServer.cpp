#include "support/CoturnServer.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <random>
#include <unistd.h>

namespace veltrix::test {

namespace {

// The lowest port of the kernel's ephemeral range (where ports for 0 and outgoing connections
// come from).
int ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 10001 ? low : 32768;
}

bool bindable(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// A port free on 127.0.0.1 for both TCP and UDP at the time of the call, drawn below the
// ephemeral range: a port the kernel hands out for 0 is the kind it gives the next outgoing
// connection of a test running alongside, which could take it before coturn binds it.
std::uint16_t freePort() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> draw(10000, ephemeralLow() - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(draw(random));
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
    }
    return 0;
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

CoturnServer::CoturnServer(const std::filesystem::path& folder, const std::filesystem::path& certificate,
                           const std::filesystem::path& key, std::string user, std::string password)
    : folder_(folder), user_(std::move(user)), password_(std::move(password)) {
    std::filesystem::create_directories(folder_);
    const QString program = QStandardPaths::findExecutable("turnserver");
    if (program.isEmpty()) return;
    tlsPort_ = freePort();
    plainPort_ = freePort();
    if (tlsPort_ == 0 || plainPort_ == 0 || tlsPort_ == plainPort_) return;
    const auto path = [](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
    const QStringList arguments = {
        "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        QString("--listening-port=%1").arg(plainPort_), QString("--tls-listening-port=%1").arg(tlsPort_),
        "--alt-listening-port=0", "--alt-tls-listening-port=0",
        // TLS only on TCP: coturn would otherwise take plain TURN on its TLS port too.
        "--cert=" + path(certificate), "--pkey=" + path(key), "--no-dtls", "--no-tcp",
        "--lt-cred-mech", QString::fromStdString("--user=" + user_ + ":" + password_), "--realm=veltrix.test",
        "--fingerprint", "--userdb=" + path(folder_ / "turndb"),
        "--allow-loopback-peers", "--no-cli", "--no-multicast-peers", "--no-software-attribute",
        "--pidfile=" + path(folder_ / "turnserver.pid"), "--log-file=" + path(logFile()), "--simple-log",
        "--no-stdout-log",
    };
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(program, arguments);
    if (!process_.waitForStarted(3000)) return;
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 5000 && process_.state() == QProcess::Running) {
        if (accepts(tlsPort_)) {
            running_ = true;
            return;
        }
        QThread::msleep(20);
    }
}

CoturnServer::~CoturnServer() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(2000)) {
        process_.kill();
        process_.waitForFinished(1000);
    }
}

}  // namespace veltrix::test
