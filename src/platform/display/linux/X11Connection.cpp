/*
 * Wraps an Xlib display so that X errors and a lost server are recorded on the connection instead
 * of ending the process. Process-wide handlers, installed once, look the display up in a registry
 * guarded by a mutex; displays not in it go to the handlers that were there before. takeError
 * syncs so pending errors arrive, then returns the last recorded code and clears it.
 */
#include "platform/display/linux/X11Connection.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace veltrix::platform::x11 {
namespace {

std::mutex registryMutex;
std::vector<Connection*> registry;
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIoErrorHandler = nullptr;

Connection* find(Display* display) {
    for (Connection* c : registry) {
        if (c->display() == display) return c;
    }
    return nullptr;
}

int onError(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(registryMutex);
        if (Connection* c = find(display)) {
            // Returning 0 lets Xlib carry on; the code waits for takeError.
            c->recordError(event->error_code);
            return 0;
        }
    }
    // Not ours (a toolkit in the same process): its own handler decides.
    return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

int onIoError(Display* display) {
    {
        std::lock_guard lock(registryMutex);
        if (Connection* c = find(display)) {
            c->markBroken();
            return 0;
        }
    }
    return previousIoErrorHandler ? previousIoErrorHandler(display) : 0;
}

// Returning from here leaves the connection dead instead of ending the process.
void onIoErrorExit(Display*, void* connection) { static_cast<Connection*>(connection)->markBroken(); }

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // XInitThreads runs before the first display is opened, as Xlib requires, so displays can
        // be used from several threads.
        XInitThreads();
        previousErrorHandler = XSetErrorHandler(onError);
        previousIoErrorHandler = XSetIOErrorHandler(onIoError);
    });
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
    installHandlers();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    std::unique_ptr<Connection> connection(new Connection(display));
    // Without this exit handler Xlib would end the process after onIoError returns.
    XSetIOErrorExitHandler(display, onIoErrorExit, connection.get());
    std::lock_guard lock(registryMutex);
    registry.push_back(connection.get());
    return connection;
}

Connection::~Connection() {
    // The display is closed while this connection is still registered, so errors raised while
    // closing are still found by the handlers.
    XCloseDisplay(display_);
    std::lock_guard lock(registryMutex);
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
}

int Connection::takeError() {
    // A broken connection is not synced; a return of 0 means no error was recorded.
    if (!broken()) XSync(display_, False);
    return lastError_.exchange(0);
}

}  // namespace veltrix::platform::x11
