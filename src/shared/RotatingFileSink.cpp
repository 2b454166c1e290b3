#include "shared/RotatingFileSink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/common.h>

#include "platform/processes/Impersonation.h"

namespace veltrix::logging {
namespace {

constexpr mode_t kOwnerOnly = 0600;

bool readableByOthers(const struct stat& info) { return (info.st_mode & 077) != 0; }

// Takes group and others off a log file of this account left by an earlier version (links are
// not followed); true when it was readable by others.
bool narrowExisting(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool wide = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                      readableByOthers(info);
    if (wide) ::fchmod(fd, info.st_mode & kOwnerOnly);
    ::close(fd);
    return wide;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t maxBytes, std::size_t maxFiles)
    : path_(std::move(path)), maxBytes_(std::max<std::size_t>(maxBytes, 1)), maxFiles_(maxFiles) {
    for (std::size_t index = 1; index <= maxFiles_; ++index) narrowExisting(fileName(index));
    fd_ = openCurrent(false);
    if (fd_ < 0) spdlog::throw_spdlog_ex("RotatingFileSink: cannot open " + path_.string(), errno);
    struct stat info {};
    if (::fstat(fd_, &info) == 0) size_ = static_cast<std::size_t>(info.st_size);
    // A file others could read may be held open by one of them: new lines go to a new file.
    if (info.st_uid == ::geteuid() && readableByOthers(info)) {
        ::fchmod(fd_, info.st_mode & kOwnerOnly);
        if (size_ > 0) rotate();
    }
}

RotatingFileSink::~RotatingFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RotatingFileSink::fileName(std::size_t index) const {
    if (index == 0) return path_;
    return path_.parent_path() / (path_.stem().string() + "." + std::to_string(index) + path_.extension().string());
}

int RotatingFileSink::openCurrent(bool truncate) const {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
    // Created for this account only: the lines name partners and the paths of transferred files.
    return ::open(path_.c_str(), flags, kOwnerOnly);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ > 0 && size_ + formatted.size() > maxBytes_ && size_ >= retryAt_ &&
        !platform::impersonation::isImpersonating() && !rotate()) {
        retryAt_ = size_ + std::max<std::size_t>(maxBytes_ / 16, 1);
    }
    const char* data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) spdlog::throw_spdlog_ex("RotatingFileSink: cannot write " + path_.string(), errno);
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    size_ += formatted.size();
}

// Every line goes to the kernel as it is written: nothing is held back here.
void RotatingFileSink::flush_() {}

bool RotatingFileSink::rotate() {
    // The open file is renamed with the others and keeps taking lines under its new name until
    // the new file is open.
    if (!renamed_) {
        for (std::size_t index = maxFiles_; index > 0; --index) {
            if (std::rename(fileName(index - 1).c_str(), fileName(index).c_str()) != 0 && errno != ENOENT)
                return false;
        }
        renamed_ = true;
    }
    const int fresh = openCurrent(true);
    if (fresh < 0) return false;
    ::close(fd_);
    fd_ = fresh;
    size_ = 0;
    retryAt_ = 0;
    renamed_ = false;
    return true;
}

}  // namespace veltrix::logging
