// What the gateway's benchmarks read off a running process and the
// machine, and how they print figures: shared by doved-gateway-bench and
// doved-modbus-bench.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// A process's memory (kB, from /proc/PID/status), its CPU time so far
// (user + system, from /proc/PID/stat) and its threads.
struct ProcessFigures {
    long rssKb = 0;
    long hwmKb = 0;
    double cpuSeconds = 0;
    int threads = 0;
};
ProcessFigures ReadProcessFigures(pid_t pid);

// The value below which the fraction p of values lie (0 for none).
double Percentile(std::vector<double> values, double p);
// Percentile 0.5: of an even count, the upper of the middle two.
double Median(std::vector<double> values);

// value with digits decimals.
std::string Fixed(double value, int digits);

// The 1-minute load average as /proc/loadavg gives it.
std::string LoadAverage();

}  // namespace bench
