/*
 * Forwards each connection accepted on a loopback port to targetPort through a Link holding both
 * sockets. pump moves bytes both ways whenever either side becomes readable or the upstream socket
 * connects, and pass does the copy, limited by per-direction allowances when a rate is set.
 * Freezing, dropping, silence and rate act through flags and read-buffer caps on the links: a
 * frozen or silent link is never pumped, and a 5 ms timer refills the allowances. Links stay in
 * links_ until the destructor frees them together with their sockets.
 */
#include "support/TcpProxy.h"

#include <algorithm>

namespace veltrix::test {

TcpProxy::TcpProxy(quint16 targetPort, QObject* parent) : QObject(parent), targetPort_(targetPort) {
    // Port 0 lets the system choose a free port, which port() then reports.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, &TcpProxy::onNewConnection);
}

TcpProxy::~TcpProxy() {
    server_.close();
    for (Link* link : links_) {
        if (link->client) link->client->abort();
        if (link->server) link->server->abort();
        // Both sockets of a link have no parent, so the proxy deletes them itself; a QPointer that
        // has gone null makes the delete a no-op.
        delete link->client;
        delete link->server;
        delete link;
    }
}

namespace {

// What a frozen connection still reads from each side before the kernel holds the rest back.
constexpr qint64 kFrozenReadBuffer = 64 * 1024;

}  // namespace

void TcpProxy::freezeOpenConnections() {
    for (Link* link : links_) {
        link->frozen = true;
        // Capping Qt's read buffer stops the proxy from draining the kernel while nothing is
        // pumped, so each sender's writes back up in its own socket.
        for (QTcpSocket* socket : {link->client.data(), link->server.data()})
            if (socket) socket->setReadBufferSize(kFrozenReadBuffer);
    }
}

void TcpProxy::thawOpenConnections() {
    for (Link* link : links_) {
        if (!link->frozen) continue;
        link->frozen = false;
        for (QTcpSocket* socket : {link->client.data(), link->server.data()})
            if (socket) socket->setReadBufferSize(0);
        pump(link);
    }
}

void TcpProxy::dropOpenConnections() {
    for (Link* link : links_) {
        link->frozen = true;  // nothing more passes while the sockets go
        if (link->client) link->client->abort();
        if (link->server) link->server->abort();
    }
}

void TcpProxy::onNewConnection() {
    while (QTcpSocket* client = server_.nextPendingConnection()) {
        // Counted before the refusing check, so acceptedConnections includes refused and silent
        // connections too.
        ++accepted_;
        if (refusing_) {
            client->abort();
            client->deleteLater();
            continue;
        }
        // Taken out of the server's ownership so that the link alone decides when the socket is
        // deleted.
        client->setParent(nullptr);
        // A silent link starts frozen and never gets an upstream socket, so pump never forwards
        // anything on it.
        auto* link = new Link{client, nullptr, silent_};
        links_.append(link);
        if (silent_) continue;  // held open, never answered
        link->server = new QTcpSocket;
        connect(client, &QTcpSocket::readyRead, this, [this, link] { pump(link); });
        connect(link->server, &QTcpSocket::readyRead, this, [this, link] { pump(link); });
        connect(link->server, &QTcpSocket::connected, this, [this, link] { pump(link); });
        // A side that closes closes the other, unless the link is frozen (then nothing passes).
        connect(client, &QTcpSocket::disconnected, this, [link] {
            if (!link->frozen && link->server) link->server->disconnectFromHost();
        });
        connect(link->server, &QTcpSocket::disconnected, this, [link] {
            if (!link->frozen && link->client) link->client->disconnectFromHost();
        });
        // With a rate, both sockets are capped from the start so that bytes beyond the allowance
        // wait in the kernel rather than in Qt.
        if (rate_ > 0) {
            client->setReadBufferSize(kFrozenReadBuffer);
            link->server->setReadBufferSize(kFrozenReadBuffer);
        }
        link->server->connectToHost(QHostAddress::LocalHost, targetPort_);
    }
}

namespace {

// The rate is kept in ticks of this length.
constexpr int kRateTickMs = 5;

}  // namespace

void TcpProxy::setRate(qint64 bytesPerSecond) {
    rate_ = bytesPerSecond;
    for (Link* link : links_)
        for (QTcpSocket* socket : {link->client.data(), link->server.data()})
            if (socket && !link->frozen) socket->setReadBufferSize(rate_ > 0 ? kFrozenReadBuffer : 0);
    if (rate_ > 0 && !rateTick_.isActive()) {
        // UniqueConnection keeps repeated setRate calls from connecting the tick handler more than
        // once.
        connect(&rateTick_, &QTimer::timeout, this, &TcpProxy::onRateTick, Qt::UniqueConnection);
        rateTick_.start(kRateTickMs);
    } else if (rate_ == 0) {
        rateTick_.stop();
    }
}

void TcpProxy::onRateTick() {
    for (Link* link : links_) {
        // A tick's worth each way; what was not used does not pile up beyond one more tick.
        const qint64 perTick = rate_ * kRateTickMs / 1000;
        for (qint64& allowance : link->allowance) allowance = std::min(allowance + perTick, 2 * perTick);
        pump(link);
    }
}

void TcpProxy::pass(QTcpSocket* from, QTcpSocket* to, qint64& allowance) {
    const qint64 available = from->bytesAvailable();
    if (available <= 0) return;
    // Without a rate everything readable goes at once and the allowance is not touched.
    if (rate_ == 0) {
        to->write(from->readAll());
        return;
    }
    const qint64 now = std::min(available, allowance);
    // When the allowance is used up the bytes stay in `from` until the next tick refills it and
    // pumps again.
    if (now <= 0) return;
    to->write(from->read(now));
    allowance -= now;
}

void TcpProxy::pump(Link* link) {
    if (link->frozen || !link->client || !link->server) return;
    // Bytes from the client wait until the upstream connection is up; the connected signal pumps
    // them then.
    if (link->server->state() != QAbstractSocket::ConnectedState) return;
    // allowance[0] is for client-to-server bytes and allowance[1] for server-to-client bytes.
    pass(link->client, link->server, link->allowance[0]);
    pass(link->server, link->client, link->allowance[1]);
}

}  // namespace veltrix::test
