/*
 * Runs a function or a program in a forked child that has dropped to the nobody user and group
 * with no supplementary groups, and collects what it reports through a pipe. The function form
 * writes the body's returned text into the pipe and leaves with _exit; the program form sends the
 * program's standard output there. result waits up to its limit, kills a child still running, then
 * reads the pipe to its end; the destructor kills and reaps a child still running.
 */
#include "support/UnprivilegedChild.h"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace veltrix::test {
namespace {

bool dropToNobody() {
    // Groups are cleared and the gid changed before the uid, since after setresuid to nobody the
    // process could no longer change them; setting real, effective and saved ids leaves none to
    // regain.
    return setgroups(0, nullptr) == 0 &&
           setresgid(UnprivilegedChild::kNobody, UnprivilegedChild::kNobody, UnprivilegedChild::kNobody) == 0 &&
           setresuid(UnprivilegedChild::kNobody, UnprivilegedChild::kNobody, UnprivilegedChild::kNobody) == 0;
}

}  // namespace

UnprivilegedChild::UnprivilegedChild(const std::function<std::string()>& body) : UnprivilegedChild([] {}, body) {}

UnprivilegedChild::UnprivilegedChild(const std::function<void()>& asRoot, const std::function<std::string()>& body) {
    int fds[2];
    // When pipe fails, no child is started and the object keeps its initial state.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        std::string text;
        bool ready = true;
        try {
            // asRoot runs before privileges are dropped, for setup only root can do; an exception
            // from it is reported as text and the body is not run.
            asRoot();
        } catch (...) {
            ready = false;
            text = "the child's part as root failed";
        }
        if (!ready) {
            // nothing more: the text says why
        } else if (dropToNobody()) {
            // A fatal assertion in the body throws (FatalFailureEndsTest): it must not unwind
            // into the parent's copy of GoogleTest and run the rest of the suite in this child.
            try {
                text = body();
            } catch (...) {
                text = "the child's body failed";
            }
        } else {
            text = "cannot drop privileges";
        }
        // Partial writes are continued; a failing write stops sending, and the parent reads only
        // what arrived.
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + sent, text.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // _exit skips the atexit handlers and static destructors the child inherited from the test
        // process; the exit code is 0 in every case, and the text carries the outcome.
        _exit(0);
    }
    ::close(fds[1]);
    // The parent closed its write end, so once the child exits, reads from this end reach end of
    // file.
    readFd_ = fds[0];
}

UnprivilegedChild::UnprivilegedChild(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment) {
    // Built before fork: the child of a threaded process makes only async-signal-safe calls.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStrings = environment;
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC closes both ends across execve; the copy dup2 makes on standard output does not
    // carry the flag, so the program keeps only its stdout open on the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // Exit code 126 when stdout or the privileges cannot be set, 127 when execve itself fails.
        if (dup2(fds[1], STDOUT_FILENO) < 0 || !dropToNobody()) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    readFd_ = fds[0];
}

UnprivilegedChild::~UnprivilegedChild() {
    // A child still running at destruction is killed and reaped so that it leaves no zombie.
    if (pid_ > 0 && !finished()) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (readFd_ >= 0) ::close(readFd_);
}

bool UnprivilegedChild::finished() {
    // Without a child, or once it was reaped, it counts as finished; exitCode_ is set only when
    // the child exited normally.
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    }
    return reaped_;
}

std::string UnprivilegedChild::result(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // At the deadline the child is killed and reaped, and whatever it wrote before that is still
    // returned.
    if (!finished()) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    std::string text;
    char buffer[4096];
    // Reads until end of file or a read error, which comes once the child has ended and its write
    // end is closed.
    for (ssize_t n; (n = ::read(readFd_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

}  // namespace veltrix::test
