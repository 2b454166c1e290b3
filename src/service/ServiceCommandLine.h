#pragma once

#include <iostream>
#include <string>
#include <vector>

namespace veltrix::service {

// What VeltrixService's command line asks for. Every argument must be one the program knows: a
// mistyped option must never start a service (which, without an instance root, makes the system
// folders and logs in at the public backend). Of the known options the first one decides.
class ServiceCommandLine {
public:
    enum class Action {
        Run,        // no argument: the service under the service manager, console mode otherwise
        Install,    // "--install"
        Uninstall,  // "--uninstall"
        Help,       // "--help" or "-h"
        Version,    // "--version"
        Invalid,    // an argument the program does not know
    };

    // The arguments after the program name.
    static ServiceCommandLine parse(const std::vector<std::string>& arguments);
    static ServiceCommandLine parse(int argc, char** argv);

    Action action() const { return action_; }
    // The first unknown argument (Invalid only).
    const std::string& unknownArgument() const { return unknownArgument_; }

    // Help, Version and Invalid answer on the console alone, touching no file, folder or network:
    // the usage or the version on `out`, or the unknown argument and the usage on `err`. Returns
    // the exit code: 0, or 2 for an unknown argument.
    int answer(std::ostream& out = std::cout, std::ostream& err = std::cerr) const;

    static std::string usage();
    static constexpr int kUsageErrorExitCode = 2;

private:
    Action action_ = Action::Run;
    std::string unknownArgument_;
};

}  // namespace veltrix::service
