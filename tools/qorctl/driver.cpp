/*
 * Connects qorctl to the driver library. DriverLog is the host runtime's log handler for its
 * lifetime: it keeps the lines of the latest call and echoes them to stderr below an optional
 * progress line. Driver wraps the loaded QorMain entry so that each Call clears the captured lines
 * first. PortSession owns the context buffer and pairs ColdStart with a single EndQor.
 */
#include "tools/qorctl/driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/qorhost.h"
#include "tools/common/qor_library.h"

#ifndef QORCTL_RELATIVE_LIBDIR
#define QORCTL_RELATIVE_LIBDIR "../lib"
#endif

namespace qorctl {

DriverLog::DriverLog(bool verbose) : verbose_(verbose) {
    // Passes this as the user data, so the DriverLog must stay at the same place while the handler
    // is set; the destructor removes the handler.
    qorhost_set_log_handler(&DriverLog::Receive, this);
}

DriverLog::~DriverLog() {
    qorhost_set_log_handler(nullptr, nullptr);
    SetProgress("");
}

void DriverLog::Receive(int32_t level, const char *line, void *user) {
    auto *log = static_cast<DriverLog *>(user);
    log->captured_.push_back(DriverLine{level, line});
    log->Print(level, line);
}

void DriverLog::Print(int32_t level, const char *line) {
    if (level != QOR_LOG_OPERATOR && !verbose_) return;
    // The progress line is erased before a driver line and written again after it, so it stays
    // last on the terminal.
    if (!progress_.empty()) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", line);
    ++printed_;
    if (!progress_.empty()) std::fputs(progress_.c_str(), stderr);
    std::fflush(stderr);
}

void DriverLog::SetProgress(const std::string &text) {
    // With nothing shown and nothing to show, no escape codes are written at all.
    if (text.empty() && progress_.empty()) return;
    std::fputs("\r\033[K", stderr);
    progress_ = text;
    std::fputs(progress_.c_str(), stderr);
    std::fflush(stderr);
}

std::unique_ptr<Driver> Driver::Load(const std::string &path, DriverLog &log, std::string *error) {
    // The library stays loaded for the life of the process: the driver's
    // texts (banner, short name) are used until the end.
    const QorMainFunction qorMain = doved_tools::LoadQorMain(path, error);
    if (qorMain == nullptr) return nullptr;
    return std::unique_ptr<Driver>(new Driver(path, qorMain, log));
}

int32_t Driver::Call(uint32_t operation, void *context, void *data) {
    // Cleared first, so Captured() afterwards holds only this request's lines.
    log_.ClearCaptured();
    QorRequest request{};
    request.context = context;
    request.operation = operation;
    request.data = data;
    return qorMain_(&request);
}

QorInfo Driver::Info() {
    QorInfo info{};
    Call(QOR_OP_GET_QOR_INFO, nullptr, &info);
    return info;
}

std::vector<std::string> DriverCandidates() { return doved_tools::LibraryCandidates(QORCTL_RELATIVE_LIBDIR); }

PortSession::PortSession(Driver &driver, int32_t contextSize)
    : driver_(driver), context_((static_cast<size_t>(contextSize > 0 ? contextSize : 0) + 7) / 8, 0) {}

PortSession::~PortSession() {
    End();
}

int32_t PortSession::Start(const PortOptions &options) {
    StartParams start{};
    std::strncpy(start.portName, options.name.c_str(), sizeof start.portName - 1);
    start.enabled = 1;
    start.replyTimeout = options.replyTimeoutUnits;
    start.line = options.line;
    // Marked started before ColdStart, so End sends EndQor even after a failed start.
    started_ = true;
    return driver_.Call(QOR_OP_COLD_START, Context(), &start);
}

int32_t PortSession::End() {
    // The flag is cleared before the call, so the destructor's End after an explicit End sends
    // nothing.
    if (!started_) return QOR_DONE;
    started_ = false;
    return driver_.Call(QOR_OP_END_QOR, Context(), nullptr);
}

}  // namespace qorctl
