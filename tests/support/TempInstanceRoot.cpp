#include "support/TempInstanceRoot.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdlib>
#include <glob.h>
#include <stdexcept>
#include <unistd.h>

#include "platform/instance/InstancePaths.h"

namespace veltrix::test {

TempInstanceRoot::TempInstanceRoot() {
    char pattern[] = "/tmp/vx-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* old = std::getenv(platform::paths::kRootVariable)) {
        previous_ = old;
        hadPrevious_ = true;
    }
    // Through Qt's lock on the environment: Qt reads it under that lock from threads it starts,
    // and a plain setenv while such a read runs can crash the reader.
    qputenv(platform::paths::kRootVariable, QByteArray::fromStdString(path_.string()));
}

TempInstanceRoot::~TempInstanceRoot() {
    // Sections of this instance live in /dev/shm under the instance's tag.
    const std::string pattern = "/dev/shm/veltrix." + platform::paths::instanceTag() + ".*";
    glob_t found{};
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        std::error_code ec;
        for (size_t i = 0; i < found.gl_pathc; ++i) std::filesystem::remove_all(found.gl_pathv[i], ec);
    }
    globfree(&found);
    if (hadPrevious_) qputenv(platform::paths::kRootVariable, QByteArray::fromStdString(previous_));
    else qunsetenv(platform::paths::kRootVariable);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace veltrix::test
