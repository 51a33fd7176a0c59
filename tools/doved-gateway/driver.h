// The driver as the gateway hosts it: QorMain of a dlopen'ed libdoved.so,
// called by one worker thread per port, and the driver's log lines, which
// reach the gateway on the thread that made the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entry/qor_interface.h"
#include "tools/doved-gateway/config.h"

namespace gateway {

// One line to stderr; lines from several threads never mix.
void LogLine(const std::string &text);

struct DriverLine {
    int32_t level;
    std::string text;
};

class Driver {
public:
    // Routes the driver's lines (level 32 always, level 8 when verbose) to
    // stderr for the life of the object.
    Driver(QorMainFunction qorMain, bool verbose);
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // One request; the lines it logged are put into *lines when given.
    // A quiet call prints none of them (a reopen tried again and again).
    int32_t Call(uint32_t operation, void *context, void *data, std::vector<DriverLine> *lines = nullptr,
                 bool quiet = false);

    QorInfo Info();

    // Prints the lines of a quiet call as a loud one would have: level 32
    // always, level 8 when verbose.
    void Print(const std::vector<DriverLine> &lines) const;
    bool Verbose() const { return verbose_; }

    // The label put in front of the driver's lines logged on this thread
    // (the port a worker serves).
    static void SetThreadLabel(const std::string &label);

private:
    static void Receive(int32_t level, const char *line, void *user);

    QorMainFunction qorMain_;
    bool verbose_;
};

// The driver's own parsers as the configuration's judge of addresses: a
// refusal is explained by the line the parser logged, if any.
AddressCheck DriverAddressCheck(Driver &driver);

}  // namespace gateway
