/*
 * Tests how the TLS trust list is built: the system CA certificates, plus one extra CA file named
 * by extra_ca_file under [tls] in instance.ini. The name may be absolute or relative to the
 * instance root. Unusable extra files are logged and leave the system list as it was. A loopback
 * QSslServer presents a certificate signed by a generated test CA, and a client handshake helper
 * checks that the client configuration verifies both the chain and the host name.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

#include <fstream>

#include "platform/trust/TrustedCertificates.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/TestCertificates.h"

namespace veltrix::platform {
namespace {

class TrustedCertificatesTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;
    // Generated fresh under the instance root for each test; the relative-name case expects the CA
    // at certs/ca.pem there.
    test::TestCertificates certificates = test::makeTestCertificates(root.path() / "certs");

    // Rewrites instance.ini whole, so each call replaces the previous extra CA setting.
    void configureExtraCa(const std::string& value) {
        std::ofstream(root.path() / "instance.ini") << "[tls]\nextra_ca_file=" << value << "\n";
    }

    static QSslCertificate testCa(const std::filesystem::path& file) {
        // value(0) takes the first certificate parsed from the file, or a null certificate if
        // there is none.
        return QSslCertificate::fromPath(QString::fromStdString(file.string())).value(0);
    }
};

TEST_F(TrustedCertificatesTest, WithoutAnExtraFileTheSystemCasAreTrusted) {
    // With no instance.ini the list must equal the system list exactly, order included.
    EXPECT_EQ(tls::trustedCaCertificates(), QSslConfiguration::systemCaCertificates());
}

TEST_F(TrustedCertificatesTest, TheExtraFileIsAddedByAbsoluteOrRelativeName) {
    const auto system = QSslConfiguration::systemCaCertificates();
    for (const std::string& name : {certificates.caCertificate.string(), std::string("certs/ca.pem")}) {
        SCOPED_TRACE(name);
        configureExtraCa(name);
        const auto trusted = tls::trustedCaCertificates();
        // Exactly one certificate is added, appended after the system ones, which keep their
        // order.
        ASSERT_EQ(trusted.size(), system.size() + 1);
        EXPECT_EQ(trusted.mid(0, system.size()), system);
        EXPECT_EQ(trusted.last(), testCa(certificates.caCertificate));
    }
}

TEST_F(TrustedCertificatesTest, AnUnusableExtraFileIsLoggedAndLeavesTheSystemCas) {
    // A readable file holding no PEM certificate, named relatively in the cases below.
    std::ofstream(root.path() / "notes.txt") << "not a certificate\n";
    const struct {
        std::string file;
        std::string logged;
    } cases[] = {
        {(root.path() / "missing.pem").string(), "cannot open extra CA file"},
        {"notes.txt", "no PEM certificate"},
        {root.path().string(), "cannot open extra CA file"},
        // A device node reports size 0 and never ends: it must be cut off, not read for ever.
        {"/dev/zero", "is larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Created per case, so one case's log lines cannot satisfy the next case's check.
        test::LogCapture log;
        configureExtraCa(c.file);
        // A failure must fall back to the system list, not to an empty list.
        EXPECT_EQ(tls::trustedCaCertificates(), QSslConfiguration::systemCaCertificates());
        EXPECT_TRUE(log.contains(c.logged));
    }
}

// One TLS handshake on loopback against a server whose certificate the test CA signed.
class LoopbackTlsServer {
public:
    explicit LoopbackTlsServer(const test::TestCertificates& files) {
        // Starts from the defaults and swaps in only the test certificate and key.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(
            QSslCertificate::fromPath(QString::fromStdString(files.serverCertificate.string())).value(0));
        QFile key(QString::fromStdString(files.serverKey.string()));
        key.open(QIODevice::ReadOnly);
        // Parsed as an elliptic-curve key in PEM, the QSslKey default encoding.
        configuration.setPrivateKey(QSslKey(&key, QSsl::Ec));
        server_.setSslConfiguration(configuration);
        // Port 0 lets the system pick a free port; port() reports it, and it stays 0 if listening
        // failed.
        server_.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return server_.serverPort(); }

private:
    // The server answers handshakes through the same thread's event loop that handshake() spins.
    QSslServer server_;
};

// True when the client finished the handshake, false on a verification failure or time-out.
bool handshake(quint16 port, const QSslConfiguration& configuration, const QString& verifyName = {}) {
    QSslSocket client;
    client.setSslConfiguration(configuration);
    // With no name set, the certificate is checked against the host connected to, 127.0.0.1.
    if (!verifyName.isEmpty()) client.setPeerVerifyName(verifyName);
    QEventLoop loop;
    bool encrypted = false;
    QObject::connect(&client, &QSslSocket::encrypted, &loop, [&] { encrypted = true; loop.quit(); });
    QObject::connect(&client, &QAbstractSocket::errorOccurred, &loop, [&] { loop.quit(); });
    // Whichever comes first ends the loop: encryption done, any socket error, or five seconds.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    loop.exec();
    return encrypted;
}

TEST_F(TrustedCertificatesTest, TheClientConfigurationVerifiesChainAndHostName) {
    LoopbackTlsServer server(certificates);
    // A zero port means listening failed, and every handshake below would fail for that reason
    // alone.
    ASSERT_NE(server.port(), 0);

    // Only system CAs are trusted at this point, and they do not include the generated test CA.
    EXPECT_FALSE(handshake(server.port(), tls::clientConfiguration())) << "the test CA is not trusted yet";

    configureExtraCa(certificates.caCertificate.string());
    // Built after instance.ini names the test CA, so the configuration includes it.
    const QSslConfiguration configuration = tls::clientConfiguration();
    EXPECT_EQ(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_TRUE(handshake(server.port(), configuration));
    // The chain is trusted, but the certificate is not for other.example, so the name check alone
    // rejects it.
    EXPECT_FALSE(handshake(server.port(), configuration, QStringLiteral("other.example")));
}

TEST_F(TrustedCertificatesTest, ACaFromAnotherAuthorityDoesNotVouchForTheServer) {
    LoopbackTlsServer server(certificates);
    // A second CA under its own directory, so the first set's files stay as they were.
    const auto other = test::makeTestCertificates(root.path() / "other", "Other CA");
    configureExtraCa(other.caCertificate.string());
    // The server's chain leads to the first CA, so trusting only this other one fails the
    // handshake.
    EXPECT_FALSE(handshake(server.port(), tls::clientConfiguration()));
}

}  // namespace
}  // namespace veltrix::platform
