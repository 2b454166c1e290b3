#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace veltrix::test {

// A TCP forwarder on 127.0.0.1 that can misbehave the way a broken network or server does: it
// can stop passing bytes on the connections it holds while keeping them open (a half-open
// connection), or accept new connections and never pass anything (a server that stays silent).
class TcpProxy : public QObject {
public:
    explicit TcpProxy(quint16 targetPort, QObject* parent = nullptr);
    ~TcpProxy() override;

    quint16 port() const { return server_.serverPort(); }
    // The connections open now stop passing bytes in both directions; they stay open. The proxy
    // reads little more from either side meanwhile, so a sender's bytes back up in its own
    // socket, as on a path that stalls.
    void freezeOpenConnections();
    // Frozen connections pass bytes again, what waited first.
    void thawOpenConnections();
    // The connections open now are cut at once, both sides (as a path that breaks).
    void dropOpenConnections();
    // From now on each connection passes at most `bytesPerSecond` each way (0: no limit), as a
    // slower path does; what a side sends beyond it backs up in its own socket.
    void setRate(qint64 bytesPerSecond);
    // New connections are accepted and then left without an answer.
    void setSilent(bool silent) { silent_ = silent; }
    // New connections are cut as soon as they are accepted (a path still broken).
    void setRefusing(bool refusing) { refusing_ = refusing; }
    int acceptedConnections() const { return accepted_; }

private:
    struct Link {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        bool frozen = false;
        qint64 allowance[2] = {0, 0};  // bytes each way may still pass now (with a rate)
    };
    void onNewConnection();
    void pump(Link* link);
    // Moves what `from` has to `to`, at most `allowance` bytes with a rate.
    void pass(QTcpSocket* from, QTcpSocket* to, qint64& allowance);
    void onRateTick();

    QTcpServer server_;
    quint16 targetPort_;
    bool silent_ = false;
    bool refusing_ = false;
    int accepted_ = 0;
    qint64 rate_ = 0;
    QTimer rateTick_;
    QList<Link*> links_;
};

}  // namespace veltrix::test
