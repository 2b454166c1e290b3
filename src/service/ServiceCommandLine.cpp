/*
 * Turns the program's arguments into one action and answers the actions that need only the
 * console. The argc/argv overload drops the program name and hands the rest to the vector
 * overload. That overload matches each argument against the option table: the first known option
 * decides, and any unknown argument makes the result Invalid. answer then prints the usage, the
 * version or the error and returns the exit code, leaving Run, Install and Uninstall to the
 * caller.
 */
#include "service/ServiceCommandLine.h"

#include <array>
#include <utility>

#include "service/ServiceIdentity.h"

namespace veltrix::service {
namespace {

using Action = ServiceCommandLine::Action;

// Matching is exact and case-sensitive, so "--Install" or "--install=x" counts as unknown;
// "--help" and "-h" both map to Help.
constexpr std::array<std::pair<const char*, Action>, 5> kOptions{{
    {"--install", Action::Install},
    {"--uninstall", Action::Uninstall},
    {"--help", Action::Help},
    {"-h", Action::Help},
    {"--version", Action::Version},
}};

}  // namespace

ServiceCommandLine ServiceCommandLine::parse(const std::vector<std::string>& arguments) {
    ServiceCommandLine line;
    bool decided = false;
    for (const std::string& argument : arguments) {
        // found stays Invalid unless a name matches exactly, so an empty string argument also
        // makes the line Invalid.
        Action found = Action::Invalid;
        for (const auto& [name, action] : kOptions) {
            if (argument == name) found = action;
        }
        // One unknown argument spoils the whole line, wherever it stands.
        if (found == Action::Invalid) {
            line.action_ = Action::Invalid;
            line.unknownArgument_ = argument;
            return line;
        }
        // Later known options are only checked, never applied: "--version --install" gives
        // Version. With no arguments the loop never runs and the default Run stands.
        if (!decided) {
            line.action_ = found;
            decided = true;
        }
    }
    return line;
}

ServiceCommandLine ServiceCommandLine::parse(int argc, char** argv) {
    std::vector<std::string> arguments;
    // Index 0 is the program name, so argc of 1 or less yields an empty list and therefore Run.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return parse(arguments);
}

std::string ServiceCommandLine::usage() {
    return std::string("Usage: ") + kServiceName +
           " [option]\n"
           "The Veltrix service: this device's identity with the backend, signaling, sessions and the\n"
           "local pipe of the desktop client. Without an option it runs as the service when the service\n"
           "manager starts it, and in console mode (Ctrl+C or SIGTERM stops it) otherwise.\n"
           "\n"
           "  --install        register the service with the service manager and exit\n"
           "  --uninstall      stop the service, remove it and exit\n"
           "  --version        print the version and exit\n"
           "  -h, --help       show this text and exit\n"
           "\n"
           "VELTRIX_ROOT names the instance root (default: the system locations).\n";
}

int ServiceCommandLine::answer(std::ostream& out, std::ostream& err) const {
    switch (action_) {
    case Action::Help:
        out << usage();
        return 0;
    case Action::Version:
        out << kServiceName << ' ' << kServiceVersion << '\n';
        return 0;
    case Action::Invalid:
        err << kServiceName << ": unknown option '" << unknownArgument_ << "'\n\n" << usage();
        return kUsageErrorExitCode;
    case Action::Run:
    case Action::Install:
    case Action::Uninstall:
        break;
    }
    // Run, Install and Uninstall print nothing here and report 0; the caller carries out the
    // action itself.
    return 0;
}

}  // namespace veltrix::service
