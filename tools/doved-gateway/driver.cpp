/*
 * Hosts the driver's QorMain: the constructor installs Receive as the host's log handler for this
 * object, Call wraps one request in thread-local capture and quiet settings so the lines logged
 * during it land with the thread that asked, and LogLine keeps stderr lines whole across threads.
 * DriverAddressCheck turns the driver's address parsers into the configuration's AddressCheck.
 */
#include "tools/doved-gateway/driver.h"

#include <cstdio>
#include <mutex>

#include "host/qorhost.h"

namespace gateway {

namespace {

std::mutex outputLock;
// Thread-local and set only for the span of one Call, so each worker's lines reach only its own
// vector and carry its own label.
thread_local std::vector<DriverLine> *threadCapture = nullptr;
thread_local std::string threadLabel;
thread_local bool threadQuiet = false;

}  // namespace

void LogLine(const std::string &text) {
    std::lock_guard<std::mutex> guard(outputLock);
    std::fprintf(stderr, "doved-gateway: %s\n", text.c_str());
    std::fflush(stderr);
}

Driver::Driver(QorMainFunction qorMain, bool verbose) : qorMain_(qorMain), verbose_(verbose) {
    qorhost_set_log_handler(&Driver::Receive, this);
}

Driver::~Driver() { qorhost_set_log_handler(nullptr, nullptr); }

void Driver::SetThreadLabel(const std::string &label) { threadLabel = label; }

void Driver::Receive(int32_t level, const char *line, void *user) {
    auto *driver = static_cast<Driver *>(user);
    // Capture comes before the level filter, so a quiet or non-verbose call still keeps every line
    // for Print to judge later.
    if (threadCapture != nullptr) threadCapture->push_back(DriverLine{level, line});
    if (threadQuiet || (level != QOR_LOG_OPERATOR && !driver->verbose_)) return;
    LogLine(threadLabel.empty() ? std::string(line) : "port " + threadLabel + ": " + line);
}

int32_t Driver::Call(uint32_t operation, void *context, void *data, std::vector<DriverLine> *lines, bool quiet) {
    if (lines != nullptr) lines->clear();
    threadCapture = lines;
    threadQuiet = quiet;
    QorRequest request{};
    request.context = context;
    request.operation = operation;
    request.data = data;
    int32_t result = qorMain_(&request);
    threadCapture = nullptr;
    threadQuiet = false;
    return result;
}

void Driver::Print(const std::vector<DriverLine> &lines) const {
    for (const DriverLine &line : lines) {
        if (line.level != QOR_LOG_OPERATOR && !verbose_) continue;
        LogLine(threadLabel.empty() ? line.text : "port " + threadLabel + ": " + line.text);
    }
}

QorInfo Driver::Info() {
    QorInfo info{};
    Call(QOR_OP_GET_QOR_INFO, nullptr, &info);
    return info;
}

AddressCheck DriverAddressCheck(Driver &driver) {
    // The lambda holds the driver by reference, so it must not be used after that Driver is gone.
    return [&driver](const std::string &text, GateKind kind, int count, uint32_t words[5]) -> std::optional<std::string> {
        AddressParseRecord record{};
        record.text = text.c_str();
        // A block is parsed as bytes, its size passed as the element count.
        record.dataType = kind == GateKind::Compound ? QOR_TYPE_COMPOUND
                          : kind == GateKind::Bit    ? QOR_TYPE_BIT
                                                     : QOR_TYPE_BYTE;
        record.elementCount = count;
        std::vector<DriverLine> lines;
        const bool block = kind == GateKind::Block;
        const int32_t result =
            driver.Call(block ? QOR_OP_BLOCK_ADDRESS_PARSER : QOR_OP_SINGLE_ADDRESS_PARSER, nullptr, &record, &lines, true);
        // The words are copied even on a refusal; the first line the parser logged, if any, is the
        // reason given.
        for (int i = 0; i < 5; ++i) words[i] = record.words[i];
        if (result == QOR_DONE) return std::nullopt;
        if (!lines.empty()) return lines.front().text;
        return block ? std::string("not a block address") : std::string("not a gate address");
    };
}

}  // namespace gateway
