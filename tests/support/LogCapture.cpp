#include "support/LogCapture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "platform/processes/Impersonation.h"

namespace veltrix::test {
namespace {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RecordingSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(store_->mutex);
        store_->lines.emplace_back(msg.payload.data(), msg.payload.size());
        store_->levels.push_back(msg.level);
        if (platform::impersonation::isImpersonating()) store_->asAUser.push_back(store_->lines.back());
    }
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture() : store_(std::make_shared<Store>()), previous_(spdlog::default_logger()) {
    logger_ = std::make_shared<spdlog::logger>("veltrix", std::make_shared<RecordingSink>(store_));
    logger_->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous_);
    // spdlog's free functions log through a plain pointer to the default logger: a thread that
    // took it before the swap above (a network thread still closing, joined later) may be inside
    // it now. So the logger is never destroyed; what it records after this goes to a store no
    // test reads.
    static auto* const retired = new std::vector<std::shared_ptr<spdlog::logger>>;
    static std::mutex retiredMutex;
    std::lock_guard lock(retiredMutex);
    retired->push_back(std::move(logger_));
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(store_->mutex);
    return store_->lines;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

std::size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(store_->mutex);
    std::size_t n = 0;
    for (const auto& line : store_->lines) n += line.find(text) != std::string::npos;
    return n;
}

std::size_t LogCapture::countAt(spdlog::level::level_enum level, const std::string& text) const {
    std::lock_guard lock(store_->mutex);
    std::size_t n = 0;
    for (std::size_t i = 0; i < store_->lines.size(); ++i)
        n += store_->levels[i] == level && store_->lines[i].find(text) != std::string::npos;
    return n;
}

std::vector<std::string> LogCapture::linesLoggedAsAUser() const {
    std::lock_guard lock(store_->mutex);
    return store_->asAUser;
}

void LogCapture::clear() {
    std::lock_guard lock(store_->mutex);
    store_->lines.clear();
    store_->levels.clear();
    store_->asAUser.clear();
}

}  // namespace veltrix::test
