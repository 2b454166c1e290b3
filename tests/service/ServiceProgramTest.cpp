// VeltrixService as a program: the command line, console mode with a pipe client, and the status
// reports of service mode through a stand-in service manager's notification socket.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/instance/InstancePaths.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/processes/TerminalSessions.h"
#include "service/ServiceIpcServer.h"
#include "service/ServiceLogging.h"
#include "support/TempInstanceRoot.h"
#include "support/UnprivilegedChild.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one finished run; `exitCode` stays -1 both when the program did not end within the wait
// and when it ended by a signal, and `out` and `err` then stay empty.
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Removes the two variables that select service mode, so a child never inherits them from the test
// runner; the service-mode tests insert their own values again.
QProcessEnvironment instanceEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("VELTRIX_SERVICE_MANAGER");
    environment.remove("NOTIFY_SOCKET");
    return environment;
}

// Waits at most 10000 ms. On a time-out the run comes back untouched (-1 and empty texts), and the
// QProcess destructor ends the program that is still running.
ProgramRun runToEnd(const fs::path& program, const QStringList& arguments,
                    const QProcessEnvironment& environment = instanceEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(program.string()), arguments);
    ProgramRun run;
    if (!process.waitForFinished(10000)) return run;
    // A crash is reported as -1 because exitCode() means nothing after QProcess::CrashExit.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

// A file that does not exist yet gives an empty string, not an error, so waitFor() may poll a log
// before the service has made it.
std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Tests `done` before looking at the clock, so a condition that already holds returns at once. It
// polls every 10 ms and gives false only after the limit has passed.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The programs of one installation: the service and, beside it, the stand-in client.
fs::path installPrograms(const fs::path& folder, bool withService) {
    // copy_file with default options fails when the target exists, so each folder can be installed
    // only once per root.
    fs::create_directories(folder);
    if (withService) fs::copy_file(VELTRIX_SERVICE_PROGRAM, folder / "VeltrixService");
    fs::copy_file(VELTRIX_PIPE_PROBE_PROGRAM, folder / ServiceIpcServer::kClientProgramName);
    return folder;
}

// A listening loopback socket that stands for the backend: tells whether anyone connected.
class BackendStandIn {
public:
    // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
    // socket is non-blocking so contacted() never waits.
    BackendStandIn() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 16);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~BackendStandIn() { ::close(fd_); }
    int port() const { return port_; }
    // A non-blocking accept returns at once. It succeeds only for a connection already queued, so
    // this is called after the program has ended. Each true result takes one queued connection
    // away.
    bool contacted() const {
        const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return false;
        ::close(peer);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Every entry below the folder, as paths relative to it.
std::vector<std::string> contentsOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Help, the version and a mistyped option answer on the console and start nothing: no folder, no
// section, no log and no call to the backend the instance names.
TEST(ServiceProgramTest, HelpVersionAndUnknownOptionsAnswerAndStartNothing) {
    const std::string usageStart = "Usage: VeltrixService [option]\n";
    struct Case {
        QStringList arguments;
        int exitCode;
        // For example, for "--help" out must start with usageStart, and the options listed below
        // must appear somewhere in it.
        std::string out;  // the whole text, or with `usage` its beginning
        std::string errStart;
        bool usageOnOut;
        bool usageOnErr;
    };
    // "--version --help" prints only the version, and "--install --instal" fails on the second
    // word with exit 2 before installing, since the folder check below finds only instance.ini.
    const Case cases[] = {
        {{"--help"}, 0, usageStart, "", true, false},
        {{"-h"}, 0, usageStart, "", true, false},
        {{"--version"}, 0, "VeltrixService 1.301\n", "", false, false},
        {{"--version", "--help"}, 0, "VeltrixService 1.301\n", "", false, false},
        {{"--unknown"}, 2, "", "VeltrixService: unknown option '--unknown'\n\n" + usageStart, false, true},
        {{"--install", "--instal"}, 2, "", "VeltrixService: unknown option '--instal'\n\n" + usageStart, false, true},
        {{"help"}, 2, "", "VeltrixService: unknown option 'help'\n\n" + usageStart, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        test::TempInstanceRoot root;
        BackendStandIn backend;
        std::ofstream(root.path() / "instance.ini")
            << "[backend]\napi_url=http://127.0.0.1:" << backend.port() << "\n";
        const ProgramRun run = runToEnd(VELTRIX_SERVICE_PROGRAM, c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        if (c.usageOnOut) {
            // rfind with position 0 can only match at the start, so comparing with 0 is a
            // starts-with test.
            EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
            EXPECT_NE(run.out.find("  --install "), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("  --version "), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        if (c.usageOnErr) {
            EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
            EXPECT_NE(run.err.find("  -h, --help "), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, c.errStart);
        }
        EXPECT_EQ(contentsOf(root.path()), std::vector<std::string>{"instance.ini"});
        EXPECT_FALSE(backend.contacted());
        // Sections of this instance are named with this prefix under /dev/shm; no entry there may
        // start with it.
        const std::string sections = "/dev/shm/veltrix." + platform::paths::instanceTag() + ".";
        for (const auto& entry : fs::directory_iterator("/dev/shm"))
            EXPECT_NE(entry.path().string().rfind(sections, 0), 0u) << entry.path();
    }
}

// The steps depend on each other's state. Only the first option of each pair acts, both outcomes
// exit 0, and "already exists" and "does not exist" go to stderr, not stdout.
TEST(ServiceProgramTest, InstallAndUninstallReportTheirOutcomes) {
    test::TempInstanceRoot root;
    const fs::path program = VELTRIX_SERVICE_PROGRAM;

    ProgramRun run = runToEnd(program, {"--install", "--uninstall"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Service 'VeltrixService' installed successfully.\n");
    // The unit file goes under the instance root's units folder and names the program by its
    // canonical path in quotes.
    const std::string unit = readFile(root.path() / "units" / "VeltrixService.service");
    EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(program).string() + "\"\n"), std::string::npos) << unit;

    run = runToEnd(program, {"--install"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "Service already exists.\n");

    run = runToEnd(program, {"--uninstall", "--install"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Service 'VeltrixService' uninstalled successfully.\n");

    run = runToEnd(program, {"--uninstall"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "Service does not exist.\n");
}

// An instance root that another account made first (the README's `mkdir -p` accepts a folder that
// exists), or that other accounts may write, is refused with an error that says so, before the
// service makes anything in it.
TEST(ServiceProgramTest, AnInstanceRootAnotherAccountMadeOrMayWriteIsRefused) {
    test::TempInstanceRoot shared;  // stands for /tmp: every account may make folders in it
    // 01777 is world-writable with the sticky bit, as /tmp is, so the unprivileged child may make
    // its own folder here.
    fs::permissions(shared.path(), fs::perms(01777));
    const fs::path squatted = shared.path() / "vx";
    // The lambda runs in a child as uid 65534, so the folder it makes belongs to that account, not
    // to root.
    const std::string made = test::UnprivilegedChild([squatted] {
        return ::mkdir(squatted.c_str(), 0755) == 0 ? std::string("made") : std::string("refused");
    }).result();
    ASSERT_EQ(made, "made");
    // Owned by root but writable by every account: it tests the second refusal apart from
    // ownership.
    const fs::path open = shared.path() / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms(0777));
    struct Case {
        fs::path root;
        const char* error;
    };
    for (const Case& c : {Case{squatted, "it belongs to uid 65534, not to this account (uid 0) or root"},
                          Case{open, "other accounts may write it"}}) {
        SCOPED_TRACE(c.root.string());
        QProcessEnvironment environment = instanceEnvironment();
        // Runs the service with no arguments against the case's root instead of the temporary one.
        environment.insert(platform::paths::kRootVariable, QString::fromStdString(c.root.string()));
        const ProgramRun run = runToEnd(VELTRIX_SERVICE_PROGRAM, {}, environment);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("VeltrixService: refusing the instance root '" + c.root.string()), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        // The root is still empty, so the refusal came before the service wrote anything into it.
        EXPECT_TRUE(fs::is_empty(c.root));
    }
}

TEST(ServiceProgramTest, ConsoleModeServesItsClientRefusesOthersAndStopsOnSigterm) {
    test::TempInstanceRoot root;
    const fs::path programs = installPrograms(root.path() / "programs", true);
    // This folder holds only the probe client, with no service beside it, so its program path
    // differs from the one the service accepts.
    const fs::path stranger = installPrograms(root.path() / "elsewhere", false);

    QProcess service;
    service.setProcessEnvironment(instanceEnvironment());
    // With no arguments and without the service-manager variables, the program logs that it starts
    // in console mode.
    service.start(QString::fromStdString((programs / "VeltrixService").string()), {});
    ASSERT_TRUE(service.waitForStarted(5000));
    const fs::path log = service::logFolder() / "service.log";
    // Clients connect only after the pipe server has logged that it started; earlier they could
    // find no pipe.
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("ServiceIpcServer started") != std::string::npos; }))
        << readFile(log);
    EXPECT_NE(readFile(log).find("Not running as service — starting in console mode"), std::string::npos);

    // The same client program from another folder is refused without a byte.
    ProgramRun refused = runToEnd(stranger / "VeltrixClient", {"--read-ms", "1000"});
    // The probe itself succeeds: the kernel connected it, and it then saw the service close its
    // end.
    EXPECT_EQ(refused.exitCode, 0);
    EXPECT_EQ(refused.out, "connected\nclosed\n");
    EXPECT_NE(readFile(log).find("ServiceIpc: rejecting pipe client pid="), std::string::npos);

    // Sends one HELLO and reads for 300 ms; no "closed" in its output means the service kept the
    // connection until the probe left.
    ProgramRun served = runToEnd(programs / "VeltrixClient", {"--send", R"({"type":"HELLO"})", "--read-ms", "300"});
    EXPECT_EQ(served.exitCode, 0);
    EXPECT_EQ(served.out.rfind("connected\n", 0), 0u) << served.out;
    EXPECT_EQ(served.out.find("closed"), std::string::npos) << served.out;
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("Agent disconnected") != std::string::npos; }));
    EXPECT_NE(readFile(log).find("ServiceIpc: accepted pipe client pid="), std::string::npos);

    ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
    // SIGTERM ends console mode normally with exit code 0. The pipe's path is removed as part of
    // the stop.
    ASSERT_TRUE(service.waitForFinished(5000));
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    const std::string text = readFile(log);
    EXPECT_NE(text.find("ServiceIpcServer stopped"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(platform::paths::pipePath(ServiceIpcServer::kPipeName)));
}

// A client that sends and then never reads: the replies that do not fit in the socket wait in the
// service's queue, and neither its event loop nor its stop waits for the client.
TEST(ServiceProgramTest, AClientThatNeverReadsDoesNotHoldUpAStop) {
    test::TempInstanceRoot root;
    const fs::path programs = installPrograms(root.path() / "programs", true);
    QProcess service;
    service.setProcessEnvironment(instanceEnvironment());
    service.start(QString::fromStdString((programs / "VeltrixService").string()), {});
    ASSERT_TRUE(service.waitForStarted(5000));
    const fs::path log = service::logFolder() / "service.log";
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("ServiceIpcServer started") != std::string::npos; }));

    // The probe sends GET_STATE 3000 times and keeps the connection for 8000 ms while reading
    // nothing.
    QProcess client;
    client.setProcessEnvironment(instanceEnvironment());
    // About a megabyte of STATE replies, several times what the socket holds.
    client.start(QString::fromStdString((programs / ServiceIpcServer::kClientProgramName).string()),
                 {"--send", R"({"type":"GET_STATE"})", "--repeat", "3000", "--hold-ms", "8000"});
    ASSERT_TRUE(client.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("ServiceIpc: accepted pipe client") != std::string::npos; }));
    std::this_thread::sleep_for(300ms);  // the commands are read and answered meanwhile

    // The time is measured from the signal, so it covers only the stop, not the start.
    const auto stopAt = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
    ASSERT_TRUE(service.waitForFinished(5000));
    // A write that waited for the reader would hold the stop for its whole 5 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 4s);
    EXPECT_EQ(service.exitCode(), 0);
    // The probe would otherwise hold its connection for the rest of its 8 s.
    client.kill();
    client.waitForFinished(2000);
}

// Plays the service manager: a datagram socket receives the status reports.
class NotifySocket {
public:
    // A datagram socket keeps message boundaries, so each recv below gives one whole report. The
    // path is bound here and is not removed by the destructor.
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        timeval timeout{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { ::close(fd_); }

    // The reports received so far, one text each.
    const std::vector<std::string>& reports() {
        char buffer[4096];
        for (;;) {
            // MSG_DONTWAIT makes recv return -1 at once when nothing is queued, which ends the
            // loop. Reports gather in reports_, so later calls still see earlier ones.
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            reports_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return reports_;
    }

    // Matches a substring of any single report received so far, reading new ones first.
    bool has(const std::string& text) {
        for (const auto& report : reports()) {
            if (report.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    fs::path path_;
    int fd_ = -1;
    std::vector<std::string> reports_;
};

TEST(ServiceProgramTest, ServiceModeReportsStartRunningStopPendingAndStopped) {
    test::TempInstanceRoot root;
    NotifySocket manager(root.path() / "notify");
    QProcessEnvironment environment = instanceEnvironment();
    // These two variables make the program report to the socket instead of running in console
    // mode.
    environment.insert("VELTRIX_SERVICE_MANAGER", "1");
    environment.insert("NOTIFY_SOCKET", QString::fromStdString((root.path() / "notify").string()));

    QProcess service;
    service.setProcessEnvironment(environment);
    service.start(VELTRIX_SERVICE_PROGRAM, {});
    ASSERT_TRUE(service.waitForStarted(5000));
    // SIGTERM is sent only after RUNNING has been reported, so the stop never overlaps the start.
    ASSERT_TRUE(waitFor([&] { return manager.has("READY=1"); }));

    ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
    ASSERT_TRUE(service.waitForFinished(5000));
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);

    const auto& reports = manager.reports();
    // Exactly four reports, in order. Each EXTEND_TIMEOUT_USEC is the wait_hint in microseconds:
    // 10000 ms gives 10000000 and 5000 ms gives 5000000. Only the stop-pending report carries
    // checkpoint 1.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0], "STATUS=START_PENDING checkpoint=0 wait_hint=10000 controls=0x0\nEXTEND_TIMEOUT_USEC=10000000\n");
    EXPECT_EQ(reports[1], "STATUS=RUNNING checkpoint=0 wait_hint=0 controls=0x85\nREADY=1\n");
    EXPECT_EQ(reports[2], "STATUS=STOP_PENDING checkpoint=1 wait_hint=5000 controls=0x85\nSTOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\n");
    EXPECT_EQ(reports[3], "STATUS=STOPPED checkpoint=0 wait_hint=0 controls=0x85\n");

    const std::string log = readFile(service::logFolder() / "service.log");
    for (const char* line : {"VeltrixService v1.301 starting...", "VeltrixService is running",
                             "Service stop/shutdown requested", "VeltrixService shutting down...",
                             "VeltrixService stopped"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}


// Runs the service mode until it reports RUNNING, stops it and gives its log.
std::string runServiceOnce(const fs::path& root) {
    NotifySocket manager(root / "notify");
    QProcessEnvironment environment = instanceEnvironment();
    environment.insert("VELTRIX_SERVICE_MANAGER", "1");
    environment.insert("NOTIFY_SOCKET", QString::fromStdString((root / "notify").string()));
    QProcess service;
    service.setProcessEnvironment(environment);
    service.start(VELTRIX_SERVICE_PROGRAM, {});
    if (!service.waitForStarted(5000)) return {};
    waitFor([&] { return manager.has("READY=1"); });
    ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
    service.waitForFinished(5000);
    // Binding a Unix socket fails when its path exists, so the file is removed for the next run in
    // the same root.
    fs::remove(root / "notify");
    return readFile(service::logFolder() / "service.log");
}

// A service started before its backend wrote the endpoints into the instance file would log in at
// the public servers without a word; its log says so, and says nothing once the file names one.
TEST(ServiceProgramTest, AnInstanceFileWithoutABackendIsWarnedOf) {
    const std::string warning = "names no backend (backend/api_url): logging in at the public servers";
    struct Case {
        const char* name;
        const char* ini;
        bool warned;
    };
    const Case cases[] = {
        {"the endpoints not written yet", "[p2p]\nlocalAddresses=127.0.0.1\n", true},
        {"the endpoints written", "[p2p]\nlocalAddresses=127.0.0.1\n\n[backend]\napi_url=http://127.0.0.1:9\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempInstanceRoot root;
        // The first case has no backend section at all; the second names a backend on port 9 of
        // the loopback address.
        std::ofstream(root.path() / "instance.ini") << c.ini;
        const std::string log = runServiceOnce(root.path());
        ASSERT_NE(log.find("VeltrixService is running"), std::string::npos) << log;
        const std::size_t at = log.find(warning);
        EXPECT_EQ(at != std::string::npos, c.warned) << log;
        if (c.warned) {
            // The text before the warning on its own line must carry the level tag.
            const std::size_t lineStart = log.rfind('\n', at);
            const std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at);
            EXPECT_NE(line.find("[warning]"), std::string::npos) << line;
            // The warning follows the path of the instance file it is about.
            EXPECT_NE(log.find((root.path() / "instance.ini").string() + " " + warning), std::string::npos) << log;
        }
    }
}

// The first agent goes to the console's user and to nobody else: not to another account's session
// listed before it, and not to any when the console shows the log-on screen.
TEST(ServiceProgramTest, TheFirstAgentGoesToTheConsoleUsersSessionUnlessAClientRuns) {
    test::TempInstanceRoot root;
    // The sessions file lives in the run folder, which nothing has made yet in a fresh root.
    fs::create_directories(platform::paths::runDir());
    // Carol's active session 7 is listed before Alice's console session 2, and Bob's is
    // disconnected. Only session 2 may get the agent.
    std::ofstream(platform::sessions::sessionsFilePath()) << R"({"sessions": [
        {"id": 0, "user": "services", "uid": 0, "state": "active"},
        {"id": 4, "user": "bob", "uid": 1001, "state": "disconnected"},
        {"id": 7, "user": "carol", "uid": 1002, "state": "active"},
        {"id": 2, "user": "alice", "uid": 1000, "state": "active", "console": true}]})";

    std::string log = runServiceOnce(root.path());
    EXPECT_NE(log.find("ServiceMain startup: launching agent in active session 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("active session 7"), std::string::npos);

    // Each run's checks must see only that run's log, so the log from the previous run is removed
    // first.
    fs::remove(service::logFolder() / "service.log");
    // The console session has no user (uid 0, connected), as at the log-on screen, so no agent
    // goes to Carol's active session either.
    std::ofstream(platform::sessions::sessionsFilePath()) << R"({"sessions": [
        {"id": 1, "user": "", "uid": 0, "state": "connected", "console": true},
        {"id": 7, "user": "carol", "uid": 1002, "state": "active"}]})";
    log = runServiceOnce(root.path());
    EXPECT_EQ(log.find("launching agent"), std::string::npos) << log;

    fs::remove(service::logFolder() / "service.log");
    std::ofstream(platform::sessions::sessionsFilePath())
        << R"({"sessions": [{"id": 2, "user": "alice", "uid": 1000, "state": "active", "console": true}]})";
    // Holding this named mutex stands for a client already running. It stays held until `client`
    // is destroyed at the end of the test.
    platform::NamedMutex client;
    platform::SystemError error;
    ASSERT_TRUE(client.acquire("Global\\VeltrixClientMutex", error));
    log = runServiceOnce(root.path());
    EXPECT_NE(log.find("ServiceMain startup: agent already running, skipping enumeration-time launch"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("launching agent"), std::string::npos);
}

}  // namespace
}  // namespace veltrix
