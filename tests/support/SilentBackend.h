#pragma once

// A backend that accepts connections and never answers, so that a test alone says what the
// backend replied. Header only: its users link Qt's network module themselves.

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace veltrix::test {

class SilentBackend {
public:
    SilentBackend() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) socket->setParent(&server_);
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort())); }

private:
    QTcpServer server_;
};

}  // namespace veltrix::test
