// A minimal pipe client for the service's end-to-end tests. Copied next to the service program as
// "VeltrixClient" it passes the service's client check; copied elsewhere it must be refused.
//
//   veltrix_pipe_probe [--send JSON]... [--repeat N] [--read-ms N] [--until TYPE] [--hold-ms N] [--stdin]
//
// Connects (retrying for up to 3 s), sends each JSON text as one framed message (the whole list N
// times with --repeat), then prints every message received within N ms (default 500) of the
// first one, as one line of compact JSON; with --until it stops early, once a message of that
// type was printed. Prints "closed" when the service ends the connection. With --hold-ms it
// instead stays connected for that long without reading a byte (a client that stops reading).
// With --stdin it stays connected until its standard input ends, sends each line read there as one
// message and prints every message received at once (a driver that talks to the service while a
// session runs). Exit code 0 when connected, 2 when it could not connect.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/PipeConnection.h"
#include "shared/IpcFrameReader.h"
#include "shared/IpcMessage.h"
#include "shared/JsonFields.h"

using namespace veltrix;
using Clock = std::chrono::steady_clock;

constexpr auto kAdmissionWait = std::chrono::seconds(10);

namespace {

// Lines from standard input out as messages, messages from the pipe out as lines, until either
// side ends.
int relayStdin(platform::PipeConnection& pipe) {
    IpcFrameReader reader(64 * 1024 * 1024);
    std::string pending;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 2) > 0) {
            char buffer[4096];
            const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (size <= 0) return 0;
            pending.append(buffer, static_cast<std::size_t>(size));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // A line that is no JSON is skipped, not sent.
                const IpcMessage message = IpcMessage::parse(line, nullptr, false);
                if (!message.is_discarded()) pipe.write(encodeIpcFrame(message));
            }
        }
        char buffer[65536];
        const auto result = pipe.read(buffer, sizeof buffer);
        if (result.status == platform::PipeStatus::Closed) {
            std::printf("closed\n");
            std::fflush(stdout);
            return 0;
        }
        if (result.bytes == 0) continue;
        reader.append(buffer, result.bytes);
        IpcMessage message;
        std::string error;
        while (reader.next(message, error) == IpcFrameReader::Status::Message)
            std::printf("%s\n", json::toText(message).c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> messages;
    int readMs = 500;
    int repeat = 1;
    int holdMs = 0;
    std::string until;
    bool fromStdin = false;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--stdin") == 0) {
            fromStdin = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--send") == 0) messages.emplace_back(argv[i + 1]);
        else if (std::strcmp(argv[i], "--read-ms") == 0) readMs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--hold-ms") == 0) holdMs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--until") == 0) until = argv[i + 1];
    }

    platform::PipeConnection pipe;
    const auto connectDeadline = Clock::now() + std::chrono::seconds(3);
    while (!pipe.isOpen()) {
        platform::SystemError error;
        pipe = platform::connectToPipe("\\\\.\\pipe\\VeltrixService", error);
        if (pipe.isOpen()) break;
        if (Clock::now() > connectDeadline) {
            std::fprintf(stderr, "connect failed: %s\n", error.text().c_str());
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("connected\n");
    std::fflush(stdout);

    for (int round = 0; round < repeat; ++round) {
        for (const auto& text : messages) {
            const std::string frame = encodeIpcFrame(IpcMessage::parse(text));
            pipe.write(frame);
        }
    }
    if (fromStdin) return relayStdin(pipe);
    if (holdMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        return 0;
    }

    IpcFrameReader reader(64 * 1024 * 1024);
    // The window opens with the first message, the STATE of its admission: on a busy machine the
    // service may take a while to take the connection, and a probe that left before would have
    // its messages refused with it.
    auto readDeadline = Clock::now() + kAdmissionWait;
    bool admitted = false;
    bool seen = false;
    while (!seen && Clock::now() < readDeadline) {
        char buffer[65536];
        const auto result = pipe.read(buffer, sizeof buffer);
        if (result.status == platform::PipeStatus::Closed) {
            std::printf("closed\n");
            break;
        }
        if (result.bytes == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (!admitted) {
            admitted = true;
            readDeadline = Clock::now() + std::chrono::milliseconds(readMs);
        }
        reader.append(buffer, result.bytes);
        IpcMessage message;
        std::string error;
        while (reader.next(message, error) == IpcFrameReader::Status::Message) {
            std::printf("%s\n", json::toText(message).c_str());
            if (!until.empty() && message.value("type", "") == until) seen = true;
        }
    }
    std::fflush(stdout);
    return 0;
}
