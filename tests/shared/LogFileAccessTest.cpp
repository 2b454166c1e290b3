// Log lines name partners and the paths of transferred files: no other local account may read
// them, in a file made now or in one an earlier version left readable. Each case starts the log in
// a forked child (it installs the default logger) and lets "nobody" try the files afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <spdlog/spdlog.h>

#include "shared/Logging.h"
#include "support/TempInstanceRoot.h"
#include "support/UnprivilegedChild.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

struct LogCase {
    const char* name;
    bool rotating;
    bool leftWideBefore;  // an earlier version left the file (and its old ones) readable by all
};

class LogFileAccessTest : public ::testing::TestWithParam<LogCase> {
protected:
    test::TempInstanceRoot root;
    fs::path folder;

    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        folder = root.path() / "logs";
        fs::create_directories(folder);
        fs::permissions(root.path(), fs::perms(0755));
        fs::permissions(folder, fs::perms(0755));  // others may enter, as the service's folder
    }

    void leaveWide(const fs::path& file) const {
        std::ofstream(file) << "[old] partner 123456789 sent /home/user/secret.txt\n";
        fs::permissions(file, fs::perms(0644));
    }

    // What "nobody" manages to read from the files ("" when none opens).
    std::string readAsNobody(const std::vector<fs::path>& files) const {
        test::UnprivilegedChild reader([files] {
            std::string opened;
            for (const fs::path& file : files) {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) opened += file.filename().string() + " ";
                if (fd >= 0) ::close(fd);
            }
            return opened;
        });
        return reader.result();
    }
};

TEST_P(LogFileAccessTest, NoOtherAccountReadsTheLogFiles) {
    const LogCase& c = GetParam();
    const fs::path log = folder / (c.rotating ? "service.log" : "headless.log");
    const fs::path old = folder / "service.1.log";
    // A reader that opened the wide file back then (what "nobody" could do) keeps its descriptor.
    int earlierReader = -1;
    if (c.leftWideBefore) {
        leaveWide(log);
        leaveWide(old);
        earlierReader = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(earlierReader, 0);
    }
    EXPECT_EXIT(
        {
            const bool started = c.rotating ? logging::initialize(logging::RotatingFile{log, 1 << 20, 3})
                                            : logging::initialize(logging::TruncatedFile{log});
            if (!started) std::_Exit(2);
            spdlog::info("partner 987654321 downloaded /home/user/report.pdf");
            logging::flush();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    std::vector<fs::path> files{log};
    if (c.rotating && c.leftWideBefore) files.push_back(old);
    EXPECT_EQ(readAsNobody(files), "");
    for (const fs::path& file : files) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms(077), fs::perms::none) << file;
    }
    if (c.leftWideBefore) {
        std::string seen(4096, '\0');
        const ssize_t got = ::read(earlierReader, seen.data(), seen.size());
        ::close(earlierReader);
        seen.resize(got > 0 ? std::size_t(got) : 0);
        EXPECT_EQ(seen.find("987654321"), std::string::npos) << "new lines went into the file others could read";
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, LogFileAccessTest,
                         ::testing::Values(LogCase{"RotatingNew", true, false}, LogCase{"RotatingLeftWide", true, true},
                                           LogCase{"TruncatedNew", false, false},
                                           LogCase{"TruncatedLeftWide", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrix
