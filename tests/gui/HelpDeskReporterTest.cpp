/*
 * Tests the HelpDesk issue report: which log lines get excerpted, which language the help pages
 * use, and a whole report sent to a local HTTPS server. The fixture points the instance
 * configuration at that server, trusts its test CA, sets German and catches every opened https or
 * file URL, so each report must end in exactly one caught URL. A report posts a multipart form
 * with the recent logs, then opens either the link from the JSON reply or a fallback ticket page.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>

#include <filesystem>
#include <fstream>
#include <memory>

#include "GuiTestSupport.h"
#include "core/SettingsController.h"
#include "gui/HelpDeskReporter.h"
#include "platform/instance/InstancePaths.h"
#include "support/LocalHttpsServer.h"
#include "support/LogCapture.h"
#include "support/LogFileLines.h"
#include "support/TempInstanceRoot.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::logStamp;
using test::writeTextFile;

TEST(HelpDeskExcerptTest, TakesRecentEntriesAndTheirContinuations) {
    test::TempInstanceRoot root;
    const fs::path log = root.path() / "some.log";
    const QDateTime since = QDateTime::currentDateTime().addSecs(-7200);
    // An entry stamped three hours back lies before the two-hour cutoff, so it and its
    // continuation line are both dropped, leaving nothing.
    writeTextFile(log, logStamp(3 * 3600) + "[info] old entry\n  old continuation\n");
    EXPECT_TRUE(helpdesk::recentLogExcerpt(QString::fromStdString(log.string()), since).isEmpty());

    const std::string recent =
        logStamp(1800) + "[error] crash\n    at frame 1\n    at frame 2\n" + logStamp(60) + "[info] later\n";
    // The leading continuation with no entry above it, the old entry with its trace, and the
    // bracketed line without a stamp all drop out; only the two recent entries and the indented
    // lines under the first remain, byte for byte.
    writeTextFile(log, "  stray continuation\n" + logStamp(3 * 3600) + "[info] old\n  old trace\n[short]\n" + recent);
    EXPECT_EQ(helpdesk::recentLogExcerpt(QString::fromStdString(log.string()), since).toStdString(), recent);
    // A missing file gives an empty excerpt rather than an error.
    EXPECT_TRUE(helpdesk::recentLogExcerpt(QStringLiteral("/nonexistent/log"), since).isEmpty());
}

TEST(HelpDeskLanguageTest, SettingThenLocaleThenEnglish) {
    test::TempInstanceRoot root;
    struct Case {
        const char* setting;
        const char* locale;
        const char* expected;
    };
    // A set language wins even when unsupported: fr gives English, not the Czech locale, and
    // uppercase DE matches nothing. Only an empty setting lets the locale decide, and an
    // unsupported locale such as fr_FR also gives English.
    for (const Case c : {Case{"fr", "cs_CZ", "en"}, Case{"", "cs_CZ", "cs"}, Case{"de", "cs_CZ", "de"},
                         Case{"", "fr_FR", "en"}, Case{"DE", "en_US", "en"}}) {
        SCOPED_TRACE(std::string(c.setting) + "/" + c.locale);
        // The setting is stored before each lookup, because helpDeskLanguage is given only the
        // locale.
        SettingsController().setLanguage(QString::fromLatin1(c.setting));
        EXPECT_EQ(helpdesk::helpDeskLanguage(QString::fromLatin1(c.locale)).toStdString(), c.expected);
    }
}

class HelpDeskReporterTest : public ::testing::Test {
protected:
    // The order matters: the server needs the certificates, and instance.ini needs the server
    // origin as the host plus the CA file, so the reporter accepts the test server's certificate.
    void SetUp() override {
        certificates = test::makeTestCertificates(root.path() / "tls");
        server = std::make_unique<test::LocalHttpsServer>(certificates.serverCertificate, certificates.serverKey);
        writeTextFile(root.path() / "instance.ini", "[tls]\nextra_ca_file=" + certificates.caCertificate.string() +
                                                    "\n[helpdesk]\nhost=" + server->origin().toStdString() + "\n");
        SettingsController().setLanguage(QStringLiteral("de"));
        // Opened URLs go to the catcher instead of a browser or file manager.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &opened, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    }
    // URL handlers are process-wide; unsetting them stops later tests from calling into this
    // fixture's destroyed catcher.
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    // Makes the form path answer with status 200 and the given body.
    void answer(const QByteArray& body) { server->setResponse(QString::fromLatin1(helpdesk::kFormPath), {200, body, {}, -1}); }

    // Runs one report; the URL it opened.
    QString report(std::chrono::milliseconds timeout = helpdesk::kReplyTimeout) {
        helpdesk::reportIssue(QStringLiteral("123456789"), &parent, [this](const QString&) { ++callbacks; }, timeout);
        // Waits up to ten seconds for the callback, then runs events a little longer so that a
        // second callback or a second opened URL would show up in the counts below.
        EXPECT_TRUE(test::waitUntil([&] { return callbacks > 0; }, 10s));
        test::runEventsFor(50ms);
        EXPECT_EQ(callbacks, 1);
        EXPECT_EQ(opened.opened.size(), 1);
        return opened.opened.isEmpty() ? QString() : opened.opened.last().toString();
    }

    // The page opened when the reply gives no usable link or the request fails: the ticket form on
    // the test server, in German.
    QString fallback() const {
        return QStringLiteral("https://%1/HelpDesk/AddNewTicket/1/496/Veltrix/?lang=de").arg(server->origin());
    }

    test::TempInstanceRoot root;
    test::LogCapture logs;
    test::TestCertificates certificates;
    std::unique_ptr<test::LocalHttpsServer> server;
    test::UrlCatcher opened;
    QObject parent;
    int callbacks = 0;
};

TEST_F(HelpDeskReporterTest, PostsTheFormWithTheRecentLogs) {
    const auto common = platform::paths::commonDataDir() / "Veltrix";
    writeTextFile(platform::paths::userDataDir() / "VeltrixClient" / "VeltrixClient.log", logStamp(60) + "[info] client\n");
    writeTextFile(common / "service.log", logStamp(120) + "[info] service\n");
    writeTextFile(common / "headless.log", logStamp(180) + "[info] headless\n");
    // A successful reply's link has no query, so the language is appended as its only one.
    answer(R"({"success":true,"url":"https://example.test/HelpDesk/Ticket/7"})");
    EXPECT_EQ(report(), QStringLiteral("https://example.test/HelpDesk/Ticket/7?lang=de"));

    const QByteArray body = server->lastBody();
    EXPECT_TRUE(server->lastHead().contains("User-Agent: Veltrix/1.301"));
    // The form goes to PrefillTicket, while the fallback page is AddNewTicket; the subject carries
    // the client id and the creator email is sent empty.
    EXPECT_TRUE(server->lastHead().startsWith("POST /HelpDesk/PrefillTicket/1/496/ "));
    EXPECT_TRUE(body.contains("name=\"Subject\"\r\n\r\nVeltrix v1.301 - Client 123456789\r\n"));
    EXPECT_TRUE(body.contains("name=\"prefill\"\r\n\r\n1\r\n"));
    EXPECT_TRUE(body.contains("name=\"CreatorEmail\"\r\n\r\n\r\n"));
    // Each of the three logs, from the user and common data folders, must be attached by its file
    // name.
    for (const char* name : {"VeltrixClient.log", "service.log", "headless.log"})
        EXPECT_TRUE(body.contains(QByteArray("filename=\"") + name + "\"")) << name;
    EXPECT_TRUE(body.contains("[info] headless"));
    EXPECT_TRUE(logs.contains("Reporting issue to HelpDesk"));
}

TEST_F(HelpDeskReporterTest, RepliesChooseThePage) {
    struct Case {
        QByteArray body;
        QString expected;  // empty: the fallback page
    };
    // Only a successful reply with an https link is opened. A lang already present is kept,
    // another query gets &lang=de, and a leading UTF-8 byte order mark is tolerated. False or
    // missing success, a missing link, broken JSON, and file or http links all lead to the
    // fallback.
    const QList<Case> cases = {
        {R"({"success":true,"url":"https://h.test/t?lang=cs"})", "https://h.test/t?lang=cs"},
        {R"({"success":true,"url":"https://h.test/t?id=4"})", "https://h.test/t?id=4&lang=de"},
        {"\xEF\xBB\xBF" R"({"success":true,"url":"https://h.test/t"})", "https://h.test/t?lang=de"},
        {R"({"success":false,"url":"https://h.test/t"})", {}},
        {R"({"url":"https://h.test/t"})", {}},
        {R"({"success":true})", {}},
        {"not json", {}},
        {R"({"success":true,"url":"file:///etc/passwd"})", {}},
        {R"({"success":true,"url":"http://h.test/t"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // Reset for each case so the exactly-once checks in report apply to this reply alone.
        callbacks = 0;
        opened.opened.clear();
        answer(c.body);
        EXPECT_EQ(report(), c.expected.isEmpty() ? fallback() : c.expected);
    }
}

TEST_F(HelpDeskReporterTest, NoAnswerEndsInTheFallbackAfterTheTimeout) {
    // The server never answers, so only the 300 ms timeout ends the request.
    server->setSilent(QString::fromLatin1(helpdesk::kFormPath));
    EXPECT_EQ(report(300ms), fallback());
    EXPECT_TRUE(logs.contains("HelpDesk POST failed"));
}

TEST_F(HelpDeskReporterTest, TheTemporaryFolderIsRemoved) {
    writeTextFile(platform::paths::userDataDir() / "VeltrixClient" / "VeltrixClient.log", logStamp(60) + "[info] client\n");
    answer(R"({"success":true,"url":"https://h.test/t"})");
    // A temporary folder of this test's own, so other programs' folders in /tmp do not count.
    const fs::path temp = root.path() / "tmp";
    fs::create_directories(temp);
    const QByteArray previous = qgetenv("TMPDIR");
    // The reporter's temporary folder lands under the test root, so the check below sees only that
    // folder.
    qputenv("TMPDIR", QByteArray::fromStdString(temp.string()));
    report();
    EXPECT_TRUE(server->lastBody().contains("[info] client"));
    qputenv("TMPDIR", previous);
    // An empty folder afterwards means the reporter removed its own temporary folder once the
    // report finished.
    EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
}  // namespace veltrix

