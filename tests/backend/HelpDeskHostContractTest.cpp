// Contract tests of the help-desk host: the client's own issue reporter against the running
// backend (scripts/backend), and the form as the host stored it.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <memory>

#include "UrlRecorder.h"
#include "core/SettingsController.h"
#include "gui/HelpDeskReporter.h"
#include "platform/instance/InstancePaths.h"
#include "support/LogCapture.h"
#include "support/LogFileLines.h"
#include "support/RunningBackend.h"
#include "support/TempInstanceRoot.h"
#include "support/WaitUntil.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


QByteArray readFile(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each test gets a fresh instance root, log capture and URL recorder; the backend is created only
// when a test calls startBackend, so the helpers that use backend must not run before it.
class HelpDeskHostContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every URL the reporter hands to the desktop goes to browser's open slot and is recorded
        // instead of launched; http is routed too, so a page from a non-https reply still lands in
        // browser.opened.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    }
    void TearDown() override {
        // Handlers are registered process-wide, so they are removed after each test, before the
        // recorder they point at is destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

    // The backend (help-desk reply `kind`), and the device's language set to German.
    void startBackend(const QString& kind = QStringLiteral("success")) {
        // The backend shares this test's instance root; kind follows the "--" separator as the
        // value of --helpdesk-reply and picks how the host answers the submitted form.
        backend = std::make_unique<test::RunningBackend>(
            QStringList{"--no-turn", "--instance", QString::fromStdString(root.path().string()), "--", "--helpdesk-reply", kind});
        // On a failed start the backend's own output is printed, since it holds the reason.
        ASSERT_TRUE(backend->start()) << backend->output().toStdString();
        // The expected page URLs all end in lang=de, which depends on this language setting.
        SettingsController().setLanguage(QStringLiteral("de"));
    }

    // Runs one report from client 123456789; the page it opened.
    QString report(std::chrono::milliseconds timeout = helpdesk::kReplyTimeout) {
        // The callback runs once per report; counting lets the test tell "never called" from
        // "called twice".
        int callbacks = 0;
        helpdesk::reportIssue(QStringLiteral("123456789"), &parent, [&](const QString&) { ++callbacks; }, timeout);
        EXPECT_TRUE(test::waitUntil([&] { return callbacks > 0; }, 15s));
        // After the first callback, 50 ms more of events lets a late duplicate callback or second
        // opened URL arrive, so the exact counts checked next mean exactly once.
        test::runEventsFor(50ms);
        EXPECT_EQ(callbacks, 1);
        EXPECT_EQ(browser.opened.size(), 1);
        // Empty when nothing was opened, so the caller's comparison fails instead of indexing an
        // empty list.
        return browser.opened.isEmpty() ? QString() : browser.opened.last().toString();
    }

    // The help-desk port is chosen by the running backend, so every page URL is built from it at
    // call time.
    QString origin() const { return QStringLiteral("127.0.0.1:%1").arg(backend->helpDeskPort()); }
    QString ticketPage(int number) const { return QStringLiteral("https://%1/HelpDesk/Ticket/%2").arg(origin()).arg(number); }
    QString fallback() const { return QStringLiteral("https://%1/HelpDesk/AddNewTicket/1/496/Veltrix/?lang=de").arg(origin()); }
    // Tickets are stored by number, starting at 1, under data/helpdesk in the backend's folder.
    fs::path ticketFolder(int number) const {
        return fs::path(backend->folder().toStdString()) / "data" / "helpdesk" / std::to_string(number);
    }
    // A missing or unparsable form.json yields an empty object.
    QJsonObject storedForm(int number) const {
        return QJsonDocument::fromJson(readFile(ticketFolder(number) / "form.json")).object();
    }

    // Declared before backend, so the backend is destroyed first and the instance root is removed
    // only after it.
    test::TempInstanceRoot root;
    test::LogCapture logs;
    test::UrlRecorder browser;
    QObject parent;
    std::unique_ptr<test::RunningBackend> backend;
};

// The client log also holds an entry stamped three hours back; only the recent part, contents[0],
// may be attached.
TEST_F(HelpDeskHostContractTest, TheHostStoresTheFormWithTheThreeRecentLogs) {
    startBackend();
    const auto common = platform::paths::commonDataDir() / "Veltrix";
    // What each log contributes: its recent entries with their continuation lines.
    const QList<std::string> contents = {test::logStamp(60) + "[error] client failure\n    at frame 1\n",
                                         test::logStamp(120) + "[info] service\n", test::logStamp(180) + "[info] headless\n"};
    test::writeTextFile(platform::paths::userDataDir() / "VeltrixClient" / "VeltrixClient.log",
                        test::logStamp(3 * 3600) + "[info] too old\n" + contents[0]);
    test::writeTextFile(common / "service.log", contents[1]);
    test::writeTextFile(common / "headless.log", contents[2]);

    // The reply to the first form names ticket 1, and the client appends lang=de.
    EXPECT_EQ(report(), ticketPage(1) + QStringLiteral("?lang=de"));

    const QJsonObject form = storedForm(1);
    EXPECT_EQ(form["user_agent"].toString(), QStringLiteral("Veltrix/1.301"));
    // The name/value pairs are flattened into one object so a single comparison checks them
    // regardless of order; a repeated name would keep its last value.
    QJsonObject fields;
    for (const auto& entry : form["fields"].toArray()) {
        const QJsonObject field = entry.toObject();
        fields[field["name"].toString()] = field["value"];
    }
    EXPECT_EQ(fields, (QJsonObject{{"prefill", "1"},
                                   {"Subject", "Veltrix v1.301 - Client 123456789"},
                                   {"CreatorEmail", ""},
                                   {"CreatorName", ""}}));
    const QJsonArray files = form["files"].toArray();
    // Attachments come in a fixed order: client log, service log, headless log.
    ASSERT_EQ(files.size(), 3);
    const QStringList names = {"VeltrixClient.log", "service.log", "headless.log"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_EQ(files[i].toObject()["field"].toString(), QStringLiteral("attachments[]"));
        EXPECT_EQ(files[i].toObject()["filename"].toString(), names[i]);
        EXPECT_EQ(files[i].toObject()["content_type"].toString(), QStringLiteral("text/plain"));
        // Each stored copy must equal the recent entries exactly; for the client log the old line
        // is gone while the indented continuation line stays with its entry.
        EXPECT_EQ(readFile(ticketFolder(1) / files[i].toObject()["stored_as"].toString().toStdString()).toStdString(), contents[i]);
    }

    // The ticket page and the new-ticket page are there to be opened.
    test::HttpsClient http(backend->caFile());
    const test::Reply ticket = http.send("GET", ticketPage(1));
    EXPECT_EQ(ticket.status, 200);
    EXPECT_TRUE(ticket.raw.contains("Veltrix v1.301 - Client 123456789"));
    // Only one ticket exists yet, so number 2 is 404.
    EXPECT_EQ(http.send("GET", ticketPage(2)).status, 404);
    EXPECT_EQ(http.send("GET", fallback()).status, 200);
    // A second report is the next ticket.
    browser.opened.clear();
    // Ticket numbering continues across reports on the same backend.
    EXPECT_EQ(report(), ticketPage(2) + QStringLiteral("?lang=de"));
}

TEST_F(HelpDeskHostContractTest, BadFormsGetA4xxWithDetail) {
    startBackend();
    test::HttpsClient http(backend->caFile());
    const QString target = QStringLiteral("https://%1/HelpDesk/PrefillTicket/1/496/").arg(origin());
    // A non-multipart body to the form endpoint is refused with 415 and an explanatory detail.
    const test::Reply notMultipart = http.send("POST", target, "{}");
    EXPECT_EQ(notMultipart.status, 415);
    EXPECT_FALSE(notMultipart.detail().isEmpty());
    // The form endpoint takes only POST.
    EXPECT_EQ(http.send("GET", target).status, 405);
    // An encoded ../ sequence in a ticket path must not reach files outside the ticket folders.
    EXPECT_EQ(http.send("GET", QStringLiteral("https://%1/HelpDesk/Ticket/..%2F..%2Fclients.json").arg(origin())).status, 404);
    // None of the rejected requests created a ticket.
    EXPECT_FALSE(fs::exists(ticketFolder(1)));
}

struct ReplyCase {
    const char* kind;
    bool opensTicket;  // false: the new-ticket page
};
// Makes gtest print the reply kind instead of the struct's raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.kind; }

class HelpDeskReplyTest : public HelpDeskHostContractTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HelpDeskReplyTest, TheReplyChoosesThePage) {
    startBackend(QString::fromLatin1(GetParam().kind));
    // A 1500 ms reply timeout keeps the cases without a usable reply short; the reporter then
    // opens the new-ticket page.
    const QString opened = report(std::chrono::milliseconds(1500));
    EXPECT_EQ(opened, GetParam().opensTicket ? ticketPage(1) + QStringLiteral("?lang=de") : fallback());
    EXPECT_TRUE(fs::exists(ticketFolder(1) / "form.json"));  // the form arrived in every case
}

// Of these kinds only "bom" opens the ticket page; every other kind opens the new-ticket page.
INSTANTIATE_TEST_SUITE_P(Kinds, HelpDeskReplyTest,
                         ::testing::Values(ReplyCase{"success-false", false}, ReplyCase{"malformed", false},
                                           ReplyCase{"bom", true}, ReplyCase{"non-https", false},
                                           ReplyCase{"none", false}),
                         [](const auto& info) {
                             std::string name = info.param.kind;
                             // Test names may not contain '-', so "success-false" becomes
                             // "success_false".
                             for (char& c : name) if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace veltrix
