/*
 * Starts an X server for tests as a child process, either Xvfb or Xephyr nested in another
 * display, learns its display number through a pipe, and can point DISPLAY at it. startServer
 * builds argv and an environment without DISPLAY before forking, gives the child the pipe's write
 * end as descriptor 3 and discards its output. waitForServer reads the number up to a newline for
 * at most ten seconds; if none comes, it kills the server and leaves pid_ at -1. makeCurrent saves
 * the previous DISPLAY once; the destructor restores it, then stops the server with SIGTERM, or
 * SIGKILL after about two seconds.
 */
#include "support/XvfbDisplay.h"

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace veltrix::test {
namespace {

// The server writes the display number to this descriptor once it accepts connections
// (-displayfd). `host`: the DISPLAY a nested server opens its window on.
int startServer(std::vector<std::string> args, const std::string& host, pid_t& pid) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the exec'd server; the child clears it only on descriptor
    // 3.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    // Everything the child needs is built before fork: a child of a threaded process may only
    // make async-signal-safe calls.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    // Every variable but DISPLAY is copied, so Xvfb runs with none and Xephyr with exactly `host`.
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "DISPLAY=", 8) != 0) variables.emplace_back(*variable);
    if (!host.empty()) variables.push_back("DISPLAY=" + host);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        // dup2 onto itself would keep close-on-exec set, so the flag is cleared directly; dup2 to
        // 3 makes a copy without it.
        if (fds[1] == 3) fcntl(3, F_SETFD, 0);
        else dup2(fds[1], 3);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only if exec fails; the parent then reads end-of-file and gets no number.
        _exit(127);
    }
    // Without closing the parent's write end, read would never return 0 once the server ends.
    close(fds[1]);
    return fds[0];
}

}  // namespace

XvfbDisplay::XvfbDisplay(std::vector<std::string> extraArguments, std::string screen) {
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    waitForServer(startServer(std::move(args), {}, pid_));
}

XvfbDisplay::XvfbDisplay(NestedIn nested, std::string screen) {
    waitForServer(startServer({"Xephyr", "-displayfd", "3", "-screen", screen, "-resizeable", "-nolisten", "tcp",
                               "-noreset"},
                              nested.host, pid_));
}

void XvfbDisplay::waitForServer(int fd) {
    if (fd < 0 || pid_ <= 0) {
        pid_ = -1;
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Non-blocking, so the loop can check the deadline; an empty pipe sleeps 5 ms between tries.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') break;
            number += c;
        } else if (n == 0) {
            break;  // the server ended
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    close(fd);
    if (number.empty()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
    }
    name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
    if (changedDisplay_) {
        if (hadDisplay_) qputenv("DISPLAY", QByteArray::fromStdString(previousDisplay_));
        else qunsetenv("DISPLAY");
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Up to 200 polls 10 ms apart, about 2 s, before SIGKILL.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void XvfbDisplay::makeCurrent() {
    // Saves the original only on the first call, so later calls don't store this server's own
    // name.
    if (!changedDisplay_) {
        if (const char* old = std::getenv("DISPLAY")) {
            previousDisplay_ = old;
            hadDisplay_ = true;
        }
        changedDisplay_ = true;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(name_));
}

}  // namespace veltrix::test
