// line-step: what keeping replies in step with requests costs, and what it
// buys, on one port: a pseudo-terminal here, or a UART or USB adapter in an
// emulated machine (bench/uart_vm.sh).
//
// Each exchange sends a data query to a station through the serial layer
// (DiscardPending, PortWrite) and waits for the first reply character within
// the reply time-out, in one of two ways that take turns:
//   drain     WaitSent after the write, then the time-out
//   estimate  no WaitSent; the time-out plus the request's line time as the
//             rate and character format give it
//   neither   the time-out from the return of the write, as before either
// and then reads the rest of the reply. It prints a Markdown table: the
// median times of the layer's calls, from the start of the write to the
// first reply character, and how many first characters came within the
// wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Variant {
    const char *name;
    bool drain;
    bool estimate;
    std::vector<double> discard, write, waitSent, firstChar;
    int inTime = 0;
    int exchanges = 0;
};

// Reads characters up to the reply's "e" (each within the given wait), so
// that the next exchange starts on a quiet line.
void ReadRest(PortHandle handle) {
    char c = 0;
    for (int i = 0; i < 200; ++i) {
        uint32_t got = 0;
        if (PortRead(handle, &c, 1, &got) != kPortDone || c == 'e') return;
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string device;
    unsigned baud = 9600;
    int timeoutMs = 50;
    int count = 50;
    std::string label;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char *value = argv[i + 1];
        if (option == "--device") device = value;
        else if (option == "--baud") baud = static_cast<unsigned>(std::atoi(value));
        else if (option == "--timeout-ms") timeoutMs = std::atoi(value);
        else if (option == "--count") count = std::atoi(value);
        else if (option == "--label") label = value;
    }
    if (device.empty() || baud == 0 || baud > 65535 || timeoutMs < 10 || count < 1) {
        std::fprintf(stderr, "usage: line-step --device PATH [--baud N] [--timeout-ms MS] [--count N] [--label TEXT]\n");
        return 64;
    }
    const LineSettings line{static_cast<uint16_t>(baud), 8, 0, 0};
    PortHandle handle = 0;
    if (PortOpen(device.c_str(), &line, QOR_CONTROL_FLAGS_DEFAULT, &handle) != kPortDone) {
        std::fprintf(stderr, "line-step: %s will not open\n", device.c_str());
        return 1;
    }
    // Station 5's data query; 8N1 (this run's format, 1 stop bit) is 10 bits a character.
    const char query[] = "s@E@@B@@@MKe";
    const uint32_t length = sizeof query - 1;
    const int lineTimeMs = static_cast<int>((length * 10 * 1000 + baud - 1) / baud);
    const int units = (timeoutMs + 9) / 10;
    const int estimateUnits = (timeoutMs + lineTimeMs + 9) / 10;

    Variant variants[] = {{"drain", true, false, {}, {}, {}, {}, 0, 0},
                          {"estimate", false, true, {}, {}, {}, {}, 0, 0},
                          {"neither", false, false, {}, {}, {}, {}, 0, 0}};
    constexpr int kVariants = sizeof variants / sizeof variants[0];
    for (int i = 0; i < kVariants * count; ++i) {
        Variant &v = variants[i % kVariants];
        SetReadTimeout(handle, v.estimate ? estimateUnits : units);
        const Clock::time_point start = Clock::now();
        DiscardPending(handle);
        const Clock::time_point discarded = Clock::now();
        uint32_t written = 0;
        PortWrite(handle, query, length, &written);
        const Clock::time_point wrote = Clock::now();
        if (v.drain) WaitSent(handle);
        const Clock::time_point sent = Clock::now();
        char c = 0;
        uint32_t got = 0;
        const bool first = PortRead(handle, &c, 1, &got) == kPortDone;
        const Clock::time_point arrived = Clock::now();
        v.discard.push_back(1000.0 * Ms(discarded - start));
        v.write.push_back(Ms(wrote - discarded));
        v.waitSent.push_back(Ms(sent - wrote));
        ++v.exchanges;
        if (first) {
            ++v.inTime;
            v.firstChar.push_back(Ms(arrived - discarded));
        }
        // The rest of the reply (or the late one) at a generous wait, then a
        // quiet moment.
        SetReadTimeout(handle, 100);
        ReadRest(handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PortClose(handle);

    for (const Variant &v : variants) {
        std::printf("| %s | %u | %d | %s | %.1f | %.3f | %.3f | %.3f | %d of %d |\n", label.c_str(), baud, timeoutMs,
                    v.name, Median(v.discard), Median(v.write), Median(v.waitSent), Median(v.firstChar), v.inTime,
                    v.exchanges);
    }
    return 0;
}
