/*
 * Runs UpdateService end to end against local HTTPS servers and watches its updateAvailable,
 * readyToInstall and updateError signals through QSignalSpy. Each fixture test writes an
 * instance.ini that points the update host and both CA files at fixture-owned material, then
 * publishes a JSON manifest and an installer body on the server. A check has to run first (publish
 * waits for updateAvailable), and then download waits for exactly one readyToInstall or
 * updateError. Signing keys and TLS certificates are made once per suite in a temporary folder and
 * shared through the static material pointer.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <memory>

#include "gui/UpdateService.h"
#include "support/LocalHttpsServer.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/TestCertificates.h"
#include "support/TestCodeSigning.h"
#include "support/WaitUntil.h"

namespace veltrix {
namespace {


using test::LocalHttpsServer;

// Signer name of the installers the tests expect to be accepted;
// AVerifiedInstallerIsStagedPrivately checks that signerDisplayName reports exactly this string.
constexpr const char* kPublisher = "Brackwell Systems Ltd";
// Issued under the same trusted CA as kPublisher, so a signature with it differs from an accepted
// one only in the signer name.
constexpr const char* kWrongSigner = "Test Wrong Signer";
// Added without code-signing usage, so the no codeSigning usage case shows that a trusted chain
// and a near-identical name are still refused.
constexpr const char* kNoUsageSigner = "Brackwell Systems Ltd ";  // trailing space: its own file

// Signing material is made once: openssl key generation is the slow part of these tests.
struct SigningMaterial {
    // mkdtemp folder holding the trusted, untrusted and tls subfolders; TearDownTestSuite removes
    // it as a whole.
    std::filesystem::path folder;
    std::unique_ptr<test::TestCodeSigning> trusted;
    // A separate CA that also issues kPublisher; instance.ini names only trusted's CA, so its
    // signatures must fail verification.
    std::unique_ptr<test::TestCodeSigning> untrusted;
    test::TestCertificates tls;
};

// Set by SetUpTestSuite and deleted by TearDownTestSuite; fixture members dereference it without a
// null check.
SigningMaterial* material = nullptr;

// toHex yields lowercase digits; AVerifiedInstallerIsStagedPrivately uppercases the result to show
// that the manifest hash is compared ignoring case.
QByteArray sha256Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Deterministic filler that is not a signed installer until passed through sign(); e.g. i=0 gives
// byte 7 and i=1 gives 38, and the char cast wraps larger values modulo 256.
QByteArray package(int size) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    return bytes;
}

class UpdateServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp rewrites the XXXXXX in place, so pattern holds the created folder's name
        // afterwards.
        char pattern[] = "/tmp/vx-sign-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        material = new SigningMaterial;
        material->folder = pattern;
        material->trusted = std::make_unique<test::TestCodeSigning>(material->folder / "trusted");
        material->trusted->addSigner(kPublisher);
        material->trusted->addSigner(kWrongSigner);
        // The false flag issues this signer without code-signing usage; the other two trusted
        // signers get the default.
        material->trusted->addSigner(kNoUsageSigner, /*codeSigningUsage=*/false);
        material->untrusted = std::make_unique<test::TestCodeSigning>(material->folder / "untrusted");
        material->untrusted->addSigner(kPublisher);
        material->tls = test::makeTestCertificates(material->folder / "tls");
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(material->folder);
        delete material;
        material = nullptr;
    }

    void SetUp() override {
        // 1.301 is the running version that manifests are compared against; publish always
        // announces 1.302, one step newer.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.301"));
        server = std::make_unique<LocalHttpsServer>(material->tls.serverCertificate, material->tls.serverKey);
        // Same certificate, so otherServer is a second valid TLS origin on another port;
        // instance.ini never names it, which makes it an off-host target.
        otherServer = std::make_unique<LocalHttpsServer>(material->tls.serverCertificate, material->tls.serverKey);
        // Configures TLS trust, the update host (server's origin) and the code-signing CA before
        // the service is constructed.
        std::ofstream(root.path() / "instance.ini")
            << "[tls]\nextra_ca_file=" << material->tls.caCertificate.string() << "\n"
            << "[update]\nhost=" << server->origin().toStdString() << "\n"
            << "code_signing_ca_file=" << material->trusted->caCertificate().string() << "\n";
        service = std::make_unique<UpdateService>();
        // Spies attach right after construction so that no emission from any later call is missed.
        available = std::make_unique<QSignalSpy>(service.get(), &UpdateService::updateAvailable);
        ready = std::make_unique<QSignalSpy>(service.get(), &UpdateService::readyToInstall);
        errors = std::make_unique<QSignalSpy>(service.get(), &UpdateService::updateError);
    }

    QString installerUrl() const { return QStringLiteral("https://%1/download/VeltrixSetup.exe").arg(server->origin()); }

    // The last response field is -1 here; AnAnnouncedTotalAboveTheCapIsAbortedAtTheFirstReport
    // sets it above the cap to announce a total larger than the body.
    void serveManifest(const QByteArray& json) {
        server->setResponse(QStringLiteral("/download/VeltrixSetup.json"), {200, json, {}, -1});
    }

    // Publishes `installer` with a manifest naming `sha256`, and lets the service read it.
    void publish(const QByteArray& installer, const QByteArray& sha256) {
        // An empty sha256 argument yields "sha256":"", which
        // AnEmptyHashWarnsAndStillRequiresTheSignature shows is treated as no hash at all.
        serveManifest(R"({"version":"1.302","download_url":")" + installerUrl().toUtf8() +
                      R"(","release_notes":"notes","sha256":")" + sha256 + "\"}");
        server->setResponse(QStringLiteral("/download/VeltrixSetup.exe"), {200, installer, {}, -1});
        service->checkForUpdates();
        // Waits for a count of exactly one, so a caller that publishes again must clear available
        // first, as BadSignaturesDeleteTheFile does.
        ASSERT_TRUE(test::waitUntil([&] { return available->count() == 1; }, std::chrono::seconds(10)));
    }

    // Downloads the published installer and waits for its one outcome.
    void download() {
        service->downloadUpdate(installerUrl());
        ASSERT_TRUE(test::waitUntil([&] { return ready->count() + errors->count() > 0; }, std::chrono::seconds(10)));
        // Keeps the event loop running briefly after the first outcome so that a late second
        // signal would be counted by the next check.
        test::runEventsFor(std::chrono::milliseconds(50));
        EXPECT_EQ(ready->count() + errors->count(), 1);
    }

    // First argument of the most recent updateError, or an empty string when none was emitted.
    QString lastError() const { return errors->isEmpty() ? QString() : errors->last().at(0).toString(); }
    bool stagedExists() const { return QFileInfo::exists(UpdateService::stagedInstallerPath()); }

    test::LogCapture logs;
    test::TempInstanceRoot root;
    std::unique_ptr<LocalHttpsServer> server;
    std::unique_ptr<LocalHttpsServer> otherServer;
    std::unique_ptr<UpdateService> service;
    std::unique_ptr<QSignalSpy> available, ready, errors;
};

// Compares numerically by component: "1.10" beats "1.9", a trailing ".0" is equal either way, and
// a non-numeric component is never newer in either direction.
TEST(UpdateVersionTest, ComparesDottedNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    for (const Case c : {Case{"1.10", "1.9", true}, Case{"1.9", "1.10", false}, Case{"1.2.0", "1.2", false},
                         Case{"1.2", "1.2.0", false}, Case{"1.2.0.1", "1.2", true}, Case{"1.a", "1.0", false},
                         Case{"1.0", "1.a", false}, Case{"1.302", "1.301", true}, Case{"2", "1.999", true}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(UpdateService::isNewerVersion(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.newer);
    }
}

TEST_F(UpdateServiceTest, TheManifestUrlNamesTheConfiguredHost) {
    EXPECT_EQ(service->manifestUrl().toString(),
              QStringLiteral("https://%1/download/VeltrixSetup.json").arg(server->origin()));
}

// updateAvailable carries version, download URL and release notes as arguments 0, 1 and 2.
TEST_F(UpdateServiceTest, ANewerManifestAnnouncesTheUpdate) {
    publish(package(2048), {});
    EXPECT_EQ(available->first().at(0).toString(), QStringLiteral("1.302"));
    EXPECT_EQ(available->first().at(1).toString(), installerUrl());
    EXPECT_EQ(available->first().at(2).toString(), QStringLiteral("notes"));
    EXPECT_TRUE(logs.contains("Update available: v1.302"));
}

// No update and a failed check are logged and each ends the check with its own signal (a user who
// asked is told); neither is an update error.
TEST_F(UpdateServiceTest, ManifestProblemsAreOnlyLogged) {
    struct Case {
        const char* body;  // nullptr: the host has no manifest
        const char* log;
        // Selects which one of noUpdateAvailable or updateCheckFailed the case must emit.
        bool failed;  // else: no update
    };
    for (const Case c : {Case{R"({"version":"1.301"})", "Update check: current=1.301, latest=1.301", false},
                         Case{R"({"version":"1.300"})", "Update check: current=1.301, latest=1.300", false},
                         Case{"{not json", "Update manifest parse error", true},
                         Case{R"({"version":1.302})", "Update manifest parse error", true},
                         Case{R"(["1.302"])", "Update manifest parse error", true},
                         Case{nullptr, "No update published at https://", false},
                         Case{"", "Update check failed", true}}) {
        SCOPED_TRACE(c.log);
        logs.clear();
        // Fresh spies per case, since the fixture has none for these two signals and counts must
        // not carry over between cases.
        QSignalSpy none(service.get(), &UpdateService::noUpdateAvailable);
        QSignalSpy failed(service.get(), &UpdateService::updateCheckFailed);
        // No manifest (404) is the normal state between releases; a server error is a failure.
        if (!c.body) server->setResponse(QStringLiteral("/download/VeltrixSetup.json"), {404, "gone", {}, -1});
        else if (!*c.body) server->setResponse(QStringLiteral("/download/VeltrixSetup.json"), {500, "broken", {}, -1});
        else serveManifest(c.body);
        service->checkForUpdates();
        // Waits on the log line rather than a signal because the expected signal differs by case;
        // the extra events afterwards catch any stray second signal.
        ASSERT_TRUE(test::waitUntil([&] { return logs.contains(c.log); }, std::chrono::seconds(10)));
        test::runEventsFor(std::chrono::milliseconds(30));
        EXPECT_EQ(available->count(), 0);
        EXPECT_EQ(errors->count(), 0);
        // A 404 must end as no update and must never be logged as a failed check.
        if (!c.body) EXPECT_FALSE(logs.contains("Update check failed"));
        EXPECT_EQ(none.count(), c.failed ? 0 : 1);
        EXPECT_EQ(failed.count(), c.failed ? 1 : 0);
    }
}

// Each URL differs from the configured origin in one respect: plain http, an IP instead of the
// name, another port, no port, unparseable text, or a file URL.
TEST_F(UpdateServiceTest, DownloadsOffTheHostAreRefusedBeforeAnyRequest) {
    const QString port = QString::number(server->port());
    for (const QString& url :
         {QStringLiteral("http://localhost:%1/download/VeltrixSetup.exe").arg(port),
          QStringLiteral("https://127.0.0.1:%1/download/VeltrixSetup.exe").arg(port),
          QStringLiteral("https://localhost:%1/download/VeltrixSetup.exe").arg(otherServer->port()),
          QStringLiteral("https://localhost/download/VeltrixSetup.exe"), QStringLiteral("not a url at all"),
          QStringLiteral("file:///tmp/VeltrixSetup.exe")}) {
        SCOPED_TRACE(url.toStdString());
        errors->clear();
        service->downloadUpdate(url);
        // Counted right after the call with no event loop run, so the rejection must be emitted
        // synchronously.
        ASSERT_EQ(errors->count(), 1);
        EXPECT_EQ(lastError(), QStringLiteral("Update rejected: untrusted download location"));
    }
    // Gives any request that was wrongly started time to reach a server before both request logs
    // are checked.
    test::runEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server->requests().isEmpty());
    EXPECT_TRUE(otherServer->requests().isEmpty());
}

TEST_F(UpdateServiceTest, TheHostNameIsComparedIgnoringCase) {
    const QByteArray installer = material->trusted->sign(package(4096), kPublisher);
    publish(installer, sha256Hex(installer));
    // Only the case of the host name differs from the configured origin, and the download must
    // still succeed.
    service->downloadUpdate(installerUrl().replace(QStringLiteral("localhost"), QStringLiteral("LocalHost")));
    ASSERT_TRUE(test::waitUntil([&] { return ready->count() + errors->count() > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(ready->count(), 1) << lastError().toStdString();
}

TEST_F(UpdateServiceTest, ARedirectToAnotherOriginIsNotFollowed) {
    const QByteArray installer = material->trusted->sign(package(4096), kPublisher);
    publish(installer, sha256Hex(installer));
    const QByteArray elsewhere =
        QStringLiteral("https://localhost:%1/download/VeltrixSetup.exe").arg(otherServer->port()).toUtf8();
    // The installer path on the configured host now answers 302 to otherServer, which serves the
    // valid installer; following it would stage that file.
    server->setResponse(QStringLiteral("/download/VeltrixSetup.exe"), {302, {}, {{"Location", elsewhere}}, -1});
    otherServer->setResponse(QStringLiteral("/download/VeltrixSetup.exe"), {200, installer, {}, -1});
    download();
    EXPECT_EQ(errors->count(), 1);
    EXPECT_TRUE(otherServer->requests().isEmpty());
    EXPECT_FALSE(stagedExists());
}

TEST_F(UpdateServiceTest, SizeLimits) {
    // 100 bytes is below the minimum, so the size check rejects it before any signature work.
    publish(package(100), {});
    download();
    EXPECT_EQ(lastError(), QStringLiteral("Downloaded file is too small — update aborted."));
    EXPECT_FALSE(stagedExists());

    // Exactly 1024 bytes passes the size check and goes on to the signature check.
    errors->clear();
    // An unsigned 1024-byte body shows the lower bound is inclusive: the failure moves on to the
    // signature.
    server->setResponse(QStringLiteral("/download/VeltrixSetup.exe"), {200, package(1024), {}, -1});
    download();
    EXPECT_EQ(lastError(), QStringLiteral("Update aborted: signature verification failed."));
}

TEST_F(UpdateServiceTest, AnAnnouncedTotalAboveTheCapIsAbortedAtTheFirstReport) {
    publish(package(2048), {});
    // Announces kMaxInstallerBytes + 1 while sending only 4096 bytes, so the abort must come from
    // the announced total and not from received bytes.
    server->setResponse(QStringLiteral("/download/VeltrixSetup.exe"),
                        {200, package(4096), {}, UpdateService::kMaxInstallerBytes + 1});
    download();
    EXPECT_TRUE(logs.contains("Update download exceeds 157286400 byte cap"));
    EXPECT_TRUE(logs.contains("Update download failed"));
    EXPECT_EQ(errors->count(), 1);
    EXPECT_FALSE(stagedExists());
}

TEST_F(UpdateServiceTest, AHostThatStopsAnsweringFailsTheCheckAndTheDownload) {
    publish(package(2048), {});
    server->setSilent(QStringLiteral("/download/VeltrixSetup.json"));
    server->setSilent(QStringLiteral("/download/VeltrixSetup.exe"));
    // Both paths are silent, so only this 300 ms transfer timeout can end the check and the
    // download.
    service->setTransferTimeout(std::chrono::milliseconds(300));
    logs.clear();
    service->checkForUpdates();
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Update check failed"); }, std::chrono::seconds(10)));
    download();
    EXPECT_TRUE(logs.contains("Update download failed"));
    EXPECT_EQ(errors->count(), 1);
    EXPECT_FALSE(stagedExists());
}

TEST_F(UpdateServiceTest, AWrongHashDeletesTheFile) {
    const QByteArray installer = material->trusted->sign(package(4096), kPublisher);
    // 64 hex characters has the right form for SHA-256 but cannot match, so the file is removed
    // after the hash comparison.
    publish(installer, QByteArray(64, 'a'));
    download();
    EXPECT_EQ(lastError(), QStringLiteral("Update aborted: integrity check failed."));
    EXPECT_TRUE(logs.contains("SHA-256 mismatch"));
    EXPECT_FALSE(stagedExists());
}

TEST_F(UpdateServiceTest, BadSignaturesDeleteTheFile) {
    const QByteArray body = package(4096);
    QByteArray cutTrailer = material->trusted->sign(body, kPublisher);
    // Drops the last three bytes so the signature data at the end of the file is cut.
    cutTrailer.chop(3);
    QByteArray tampered = material->trusted->sign(body, kPublisher);
    // Flips one bit of byte 10 so the signed content no longer matches its signature.
    tampered[10] = static_cast<char>(tampered[10] ^ 1);
    struct Case {
        const char* name;
        QByteArray installer;
    };
    for (const Case& c : {Case{"wrong signer", material->trusted->sign(body, kWrongSigner)},
                          Case{"unsigned", body}, Case{"cut trailer", cutTrailer}, Case{"tampered", tampered},
                          Case{"untrusted CA", material->untrusted->sign(body, kPublisher)},
                          Case{"no codeSigning usage", material->trusted->sign(body, kNoUsageSigner)}}) {
        SCOPED_TRACE(c.name);
        errors->clear();
        available->clear();
        publish(c.installer, {});  // no hash: the signature alone must refuse it
        download();
        EXPECT_EQ(lastError(), QStringLiteral("Update aborted: signature verification failed."));
        EXPECT_EQ(ready->count(), 0);
        EXPECT_FALSE(stagedExists());
    }
}

TEST_F(UpdateServiceTest, AVerifiedInstallerIsStagedPrivately) {
    const QByteArray installer = material->trusted->sign(package(8192), kPublisher);
    // Uppercased to show that the expected hash is compared without regard to case.
    publish(installer, sha256Hex(installer).toUpper());
    download();
    ASSERT_EQ(ready->count(), 1) << lastError().toStdString();
    const QString path = ready->first().at(0).toString();
    EXPECT_EQ(path, UpdateService::stagedInstallerPath());
    EXPECT_EQ(UpdateService::signerDisplayName(path), QString::fromLatin1(kPublisher));
    const auto folderMode = std::filesystem::status(std::filesystem::path(path.toStdString()).parent_path()).permissions();
    // Masks off type and special bits; owner_all means the staging folder is 0700, closed to group
    // and others.
    EXPECT_EQ(folderMode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_TRUE(QFileInfo(path).isExecutable());
    QFile staged(path);
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    // The staged file must be byte-for-byte the installer that was served.
    EXPECT_EQ(staged.readAll(), installer);
}

TEST_F(UpdateServiceTest, AnEmptyHashWarnsAndStillRequiresTheSignature) {
    const QByteArray installer = material->trusted->sign(package(2048), kPublisher);
    publish(installer, {});
    download();
    EXPECT_TRUE(logs.contains("No SHA-256 hash in manifest — skipping integrity check"));
    EXPECT_EQ(ready->count(), 1) << lastError().toStdString();
}

TEST_F(UpdateServiceTest, AStagedLinkIsReplacedNotFollowed) {
    // A link planted at the staged path must not make the download write through it.
    const auto target = root.path() / "victim";
    std::ofstream(target) << "keep";
    const std::filesystem::path staged = UpdateService::stagedInstallerPath().toStdString();
    std::filesystem::create_directories(staged.parent_path());
    // The link at the staged path points at a file outside the staging folder that holds "keep".
    std::filesystem::create_symlink(target, staged);
    const QByteArray installer = material->trusted->sign(package(2048), kPublisher);
    publish(installer, sha256Hex(installer));
    download();
    EXPECT_EQ(ready->count(), 1) << lastError().toStdString();
    std::ifstream victim(target);
    std::string content;
    victim >> content;
    // The target still reads "keep", so the download did not write through the link, and the
    // staged path is a regular file.
    EXPECT_EQ(content, "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(staged));
}

}  // namespace
}  // namespace veltrix
