/*
 * Emulates desktops on Linux. The session's input desktop is named by a text file in the run
 * folder, one file per session id, and each thread keeps its own current desktop name. Whether a
 * desktop may be opened is decided by mayOpen: the default desktop for anyone, the secure desktop
 * only for the system account, any other name for nobody. Opening the input desktop reads the file
 * and then applies that rule, and setting a thread's desktop applies it too. The foreground
 * window's process comes from the X server's _NET_ACTIVE_WINDOW and _NET_WM_PID properties.
 */
#include "platform/input/InputDesktop.h"

#include <X11/Xatom.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "platform/display/linux/X11Connection.h"
#include "platform/instance/InstancePaths.h"
#include "platform/processes/ProcessSnapshot.h"
#include "platform/processes/TerminalSessions.h"

namespace veltrix::platform::desktops {
namespace {

// Each thread starts on the default desktop, and setThreadDesktop changes only the calling
// thread's copy.
thread_local std::string currentThreadDesktop(kDefaultDesktop);

// The name of the session's input desktop: "Default" without a file, nullopt for none.
std::optional<std::string> inputDesktopName() {
    const std::string path = inputDesktopFilePath(currentSessionId());
    std::ifstream file(path);
    if (!file) {
        // A missing file means the default desktop has the input. Any other open failure yields
        // nullopt.
        if (errno == ENOENT) return std::string(kDefaultDesktop);
        return std::nullopt;  // present but unreadable: no desktop this process can see
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Surrounding blanks and line endings are trimmed, so " Default\r\n" gives "Default". A file
    // of only whitespace gives nullopt.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool mayOpen(std::string_view name) {
    if (name == kDefaultDesktop) return true;
    if (name == kSecureDesktop) return process::isSystemAccount();
    // Any unknown name is refused, so a file naming one makes openInputDesktop and
    // mayCaptureInputDesktop fail.
    return false;
}

// Reads one 32-bit item, which Xlib hands back as a long. It gives nullopt when the atom was never
// interned (only_if_exists is True), when the request fails, or when the type, format or count
// differ.
std::optional<long> windowProperty(Display* display, Window window, const char* name, Atom type) {
    const Atom property = XInternAtom(display, name, True);
    if (property == None) return std::nullopt;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &remaining,
                           &data) != Success) {
        return std::nullopt;
    }
    std::optional<long> value;
    if (data && actualType == type && format == 32 && count == 1) value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return value;
}

}  // namespace

std::string inputDesktopFilePath(std::uint32_t sessionId) {
    // Session 3 gives runDir()/"input-desktop.3".
    return (paths::runDir() / ("input-desktop." + std::to_string(sessionId))).string();
}

std::uint32_t currentSessionId() {
    // The variable must be entirely decimal digits that fit in 32 bits, so "7" gives 7. Values
    // such as "12x", an empty string or an overflowing number fall back to the session of the
    // effective user.
    if (const char* text = std::getenv(sessions::kSessionVariable); text && *text) {
        std::uint32_t id = 0;
        const char* end = text + std::char_traits<char>::length(text);
        const auto [ptr, ec] = std::from_chars(text, end, id);
        if (ec == std::errc() && ptr == end) return id;
    }
    return sessions::sessionOfUser(geteuid());
}

std::optional<Desktop> openInputDesktop() {
    const auto name = inputDesktopName();
    if (!name || !mayOpen(*name)) return std::nullopt;
    return Desktop(*name);
}

std::optional<Desktop> openDesktop(std::string_view name) {
    if (!mayOpen(name)) return std::nullopt;
    return Desktop(std::string(name));
}

Desktop threadDesktop() { return Desktop(currentThreadDesktop); }

bool setThreadDesktop(const Desktop& desktop) {
    // A refusal sets errno to EACCES and leaves the thread's desktop unchanged.
    if (!mayOpen(desktop.name())) {
        errno = EACCES;
        return false;
    }
    currentThreadDesktop = desktop.name();
    return true;
}

bool isDesktopBusy(const SystemError& error) { return error.code == EBUSY; }

// Applies the same test as openInputDesktop without building a Desktop.
bool mayCaptureInputDesktop() {
    const auto name = inputDesktopName();
    return name && mayOpen(*name);
}

std::optional<pid_t> foregroundWindowProcess() {
    const auto connection = x11::Connection::open();
    if (!connection) return std::nullopt;
    Display* display = connection->display();
    const auto active = windowProperty(display, connection->root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // A window id of 0 means no window is active.
    if (!active || *active == 0) return std::nullopt;
    const auto pid = windowProperty(display, static_cast<Window>(*active), "_NET_WM_PID", XA_CARDINAL);
    connection->takeError();  // a window that vanished meanwhile is no foreground window
    // A pid that is zero or negative is treated as unknown.
    if (!pid || *pid <= 0) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

}  // namespace veltrix::platform::desktops
