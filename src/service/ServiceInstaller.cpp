/*
 * Registers and removes the service through the platform's service-unit calls, writing results to
 * out and errors to err. Installing resolves the running program's own path, opens the service
 * manager and creates the service from a fixed definition. Uninstalling opens the manager, then
 * the service, sends a stop and deletes it. Each returns true on success, and also when the
 * service already is in the requested state.
 */
#include "service/ServiceInstaller.h"

#include <cerrno>
#include <fmt/format.h>

#include "platform/processes/ProcessInfo.h"
#include "platform/service/ServiceUnits.h"
#include "service/ServiceIdentity.h"

namespace veltrix::service {

namespace units = platform::service;
using platform::SystemError;

namespace {

// Paths of this length or longer are rejected before any service call.
constexpr std::size_t kMaxProgramPath = 4096;

units::ServiceDefinition serviceDefinition(const std::filesystem::path& program) {
    units::ServiceDefinition definition;
    definition.name = kServiceName;
    definition.displayName = kServiceDisplayName;
    definition.description = kServiceDescription;
    definition.programPath = program;
    // The service is registered as depending on "Tcpip", so the service manager starts that first.
    definition.dependencies = {"Tcpip"};
    // Restart after 5 s, again after 30 s, then give up, counted over one day.
    definition.failureResetPeriodSeconds = 86400;
    definition.failureActions = {{5000, true}, {30000, true}, {0, false}};
    return definition;
}

}  // namespace

bool installService(std::ostream& out, std::ostream& err) {
    const auto program = platform::process::ownProgramPath();
    // An empty path is reported as ENOENT and one of 4096 or more characters as ENAMETOOLONG.
    if (program.empty() || program.native().size() >= kMaxProgramPath) {
        err << fmt::format("GetModuleFileName failed (error {})", SystemError{program.empty() ? ENOENT : ENAMETOOLONG}.text())
            << '\n';
        return false;
    }
    SystemError error;
    if (!units::openServiceManager(error)) {
        err << fmt::format("OpenSCManager failed (error {}). Run as Administrator.", error.text()) << '\n';
        return false;
    }
    if (!units::createService(serviceDefinition(program), error)) {
        // An existing service counts as success, so a repeated --install returns true even though
        // the message goes to err.
        if (error.code == EEXIST) {
            err << "Service already exists.\n";
            return true;
        }
        err << fmt::format("CreateService failed (error {})", error.text()) << '\n';
        return false;
    }
    out << fmt::format("Service '{}' installed successfully.", kServiceName) << '\n';
    return true;
}

bool uninstallService(std::ostream& out, std::ostream& err) {
    SystemError error;
    if (!units::openServiceManager(error)) {
        err << fmt::format("OpenSCManager failed (error {}). Run as Administrator.", error.text()) << '\n';
        return false;
    }
    if (!units::openService(kServiceName, error)) {
        // A missing service counts as success, so uninstalling twice returns true.
        if (error.code == ENOENT) {
            err << "Service does not exist.\n";
            return true;
        }
        err << fmt::format("OpenService failed (error {})", error.text()) << '\n';
        return false;
    }
    // Nothing waits for the service to stop.
    units::sendStopControl(kServiceName);
    // The result of sendStopControl is not checked; deletion is attempted whether or not the stop
    // was accepted.
    if (!units::deleteService(kServiceName, error)) {
        err << fmt::format("DeleteService failed (error {})", error.text()) << '\n';
        return false;
    }
    out << fmt::format("Service '{}' uninstalled successfully.", kServiceName) << '\n';
    return true;
}

}  // namespace veltrix::service
