/*
 * Accepts TLS connections, refuses any beyond the overall cap or the per-address cap, and wraps
 * each accepted socket in an HttpConnection recorded with its peer address. connections_ and
 * perSource_ move together: accepting raises the address's count, and forget lowers it and drops
 * entries that reach zero. An upgrade takes the socket away from its connection, forgets the
 * connection, schedules its deletion and passes the raw socket to the WebSocket server.
 */
#include "HttpServer.h"

#include <QWebSocket>
#include <spdlog/spdlog.h>

#include "HttpConnection.h"

namespace veltrix::backend {

HttpServer::HttpServer(const QSslConfiguration& tls, Handler handler, Options options, QObject* parent)
    : QObject(parent),
      webSockets_(QStringLiteral("Veltrix"), QWebSocketServer::NonSecureMode),
      handler_(std::move(handler)),
      options_(options) {
    server_.setSslConfiguration(tls);
    server_.setHandshakeTimeout(10000);
    connect(&server_, &QSslServer::pendingConnectionAvailable, this, &HttpServer::onPendingConnections);
    // Finished WebSocket handshakes go to the handler when one is set; without one each socket is
    // deleted.
    connect(&webSockets_, &QWebSocketServer::newConnection, this, [this] {
        while (webSockets_.hasPendingConnections()) {
            QWebSocket* socket = webSockets_.nextPendingConnection();
            if (webSocketHandler_) webSocketHandler_(socket);
            else socket->deleteLater();
        }
    });
}

HttpServer::~HttpServer() {
    // The map is emptied before deleting, so any forget reached while a connection is destroyed
    // finds nothing and returns.
    const auto all = connections_.keys();
    connections_.clear();
    for (HttpConnection* connection : all) delete connection;
}

bool HttpServer::listen(const QHostAddress& address, quint16 port) {
    if (!server_.listen(address, port)) {
        spdlog::error("HTTP: cannot listen on {}:{}: {}", address.toString().toStdString(), port,
                      server_.errorString().toStdString());
        return false;
    }
    return true;
}

void HttpServer::onPendingConnections() {
    while (server_.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
        if (!socket) continue;
        const QString source = socket->peerAddress().toString();
        // operator[] creates a zero count for a new address; a refusal removes that entry again so
        // refused addresses leave none behind.
        int& fromSource = perSource_[source];
        // With the default of 64, the 65th open connection from one address is refused.
        if (connections_.size() >= options_.maxConnections || fromSource >= options_.maxConnectionsPerSource) {
            spdlog::warn("HTTP: {} connections open, {} of them from {}; refusing one more", connections_.size(),
                         fromSource, source.toStdString());
            if (fromSource == 0) perSource_.remove(source);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++fromSource;
        connections_.insert(new HttpConnection(socket, *this), source);
    }
}

void HttpServer::forget(HttpConnection* connection) {
    const auto found = connections_.constFind(connection);
    if (found == connections_.constEnd()) return;
    const QString source = found.value();
    connections_.erase(found);
    // Example: an address with one connection drops to 0 and its entry is removed.
    if (--perSource_[source] <= 0) perSource_.remove(source);
}

void HttpServer::onConnectionFinished(HttpConnection* connection) { forget(connection); }

void HttpServer::upgrade(HttpConnection* connection, QSslSocket* socket) {
    connection->releaseSocket();
    forget(connection);
    connection->deleteLater();
    webSockets_.handleConnection(socket);
}

}  // namespace veltrix::backend
