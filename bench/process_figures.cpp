/*
 * Reads a process's resident memory, peak memory, thread count and CPU time from Linux's /proc,
 * and supplies the sort-based median and percentile, fixed-point formatting and load average that
 * the benches put into their reports.
 */
#include "bench/process_figures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace bench {

ProcessFigures ReadProcessFigures(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream in(line);
        std::string key;
        long value = 0;
        in >> key >> value;
        if (key == "VmRSS:") figures.rssKb = value;
        if (key == "VmHWM:") figures.hwmKb = value;
        if (key == "Threads:") figures.threads = static_cast<int>(value);
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Skipping past the last ')' steps over the command name, which may contain spaces; f[0] is
    // then field 3, so utime and stime, in clock ticks, are f[11] and f[12].
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    // Fields 14 and 15 of the whole line (utime, stime), counted after ')'.
    if (f.size() > 12) {
        figures.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return figures;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Index floor(p × n) capped at n − 1: n = 4 with p = 0.5 gives index 2, the upper middle; p =
    // 1.0 gives the maximum.
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

}  // namespace bench
