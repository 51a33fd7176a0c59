// doved-gateway under load: 16 ports, each with a paced simulator at 9600
// baud, 63 stations on the first. Measures the gateway's resident memory,
// the sweep time against the wire bound, the sweep of the others while one
// station is dead, the time from a change at a station to its arrival at a
// subscriber, and the CPU per poll. Writes its section of RESULTS.md.
//
//   doved-gateway-bench --results FILE [--quick]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "tests/gateway/mqtt_fixture.h"
#include "tools/optolink-sim/optolink_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sixteen simulated ports: the first carries 63 stations and each other port one, so a
// single-station port shows the cycle of one poll repeated back to back.
constexpr int kPorts = 16;
constexpr int kStationsOnFirst = 63;
// 56 characters of 10 bits each at 9600 baud: 560000 / 9600 ≈ 58.33 ms; 63 of these give the
// sweep's wire bound of about 3675 ms.
constexpr double kWirePollMs = 56 * 10 * 1000.0 / 9600;  // 12 + 44 characters at 9600 baud

// Data queries a simulator answered from the master, with their times.
std::vector<Clock::time_point> QueriesOf(const optolink_sim::Simulator &sim, const std::string &prefix) {
    // Keeps only frames the simulator received from the gateway whose text starts with the prefix,
    // in the log's order, with the time the simulator logged them.
    std::vector<Clock::time_point> times;
    for (const optolink_sim::Frame &frame : sim.FrameLog()) {
        if (frame.received && frame.text.rfind(prefix, 0) == 0) times.push_back(frame.at);
    }
    return times;
}

// Each 4-bit half of the number becomes one character from '@': station 40 gives 40 >> 4 = 2 and
// 40 & 15 = 8, so "sBH@@B"; station 1 gives "s@A@@B".
std::string StationPrefix(int station) {
    // The data query of a station: "s", its number as a pair from "@", "@@B".
    std::string prefix = "s";
    prefix += static_cast<char>('@' + (station >> 4));
    prefix += static_cast<char>('@' + (station & 15));
    return prefix + "@@B";
}

// Cycle times of one station (time between its consecutive polls) within
// [from, to): on the first port that is the sweep over all 63.
std::vector<double> Cycles(const optolink_sim::Simulator &sim, int station, Clock::time_point from, Clock::time_point to) {
    std::vector<Clock::time_point> times = QueriesOf(sim, StationPrefix(station));
    std::vector<double> cycles;
    for (size_t i = 1; i < times.size(); ++i) {
        // A gap counts only when both of its queries fall inside [from, to), so a cycle that
        // straddles either edge is dropped; fewer than two queries give an empty result.
        if (times[i - 1] >= from && times[i] < to)
            cycles.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    return cycles;
}

// The sweeps of station 1 with the time the line spent on one station
// taken out: each gap between two consecutive queries belongs to the
// station of the first.
std::vector<double> SweepsWithout(const optolink_sim::Simulator &sim, int station, Clock::time_point from,
                                  Clock::time_point to) {
    // Every received frame on the port, of any station, in log order; the gaps between neighbours
    // are what gets charged below.
    std::vector<std::pair<Clock::time_point, std::string>> queries;
    for (const optolink_sim::Frame &frame : sim.FrameLog()) {
        if (frame.received) queries.emplace_back(frame.at, frame.text);
    }
    const std::string first = StationPrefix(1), left = StationPrefix(station);
    std::vector<double> sweeps;
    Clock::time_point start{};
    double held = 0;
    bool open = false;
    // The last frame is never examined, because a held gap needs a successor to measure to.
    for (size_t i = 0; i + 1 < queries.size(); ++i) {
        // Queries outside the window neither open sweeps nor add held time.
        if (queries[i].first < from || queries[i].first >= to) continue;
        // A query of station 1 closes the sweep opened by the previous one, less the held time,
        // and opens the next; the first one in the window only opens. Example: station 1 at 0 and
        // 4200 ms with 500 ms held in between gives 3700 ms.
        if (queries[i].second.rfind(first, 0) == 0) {
            if (open)
                sweeps.push_back(std::chrono::duration<double, std::milli>(queries[i].first - start).count() - held);
            start = queries[i].first;
            held = 0;
            open = true;
        }
        // The whole gap from the left-out station's query to the next query of any station is
        // charged, so its silent time-outs are taken out with it.
        if (queries[i].second.rfind(left, 0) == 0)
            held += std::chrono::duration<double, std::milli>(queries[i + 1].first - queries[i].first).count();
    }
    return sweeps;
}

// Median time of one poll on a port: from a query to the next.
double MedianPoll(const optolink_sim::Simulator &sim, Clock::time_point from, Clock::time_point to) {
    // Received frames of every station in the window, so each gap is one poll from query to query,
    // reply and gateway turnaround included.
    std::vector<Clock::time_point> times;
    for (const optolink_sim::Frame &frame : sim.FrameLog()) {
        if (frame.received && frame.at >= from && frame.at < to) times.push_back(frame.at);
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    // With an even count this takes the upper of the two middle gaps; no frames give 0.
    return bench::Median(gaps);
}

// Received frames over all simulators in the window: the divisor of CPU per poll.
size_t PollsIn(const std::vector<std::unique_ptr<optolink_sim::Simulator>> &sims, Clock::time_point from, Clock::time_point to) {
    size_t polls = 0;
    for (const auto &sim : sims) {
        for (const optolink_sim::Frame &frame : sim->FrameLog())
            polls += frame.received && frame.at >= from && frame.at < to ? 1 : 0;
    }
    return polls;
}

}  // namespace

int main(int argc, char **argv) {
    std::string resultsPath;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        // A "--results" with no value after it is ignored, which leaves the path empty and ends in
        // the usage error, exit 64.
        if (std::strcmp(argv[i], "--results") == 0 && i + 1 < argc) resultsPath = argv[++i];
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    }
    if (resultsPath.empty()) {
        std::fprintf(stderr, "usage: doved-gateway-bench --results FILE [--quick]\n");
        return 64;
    }
    // Quick mode shortens each measuring window from 30 s to 8 s, and the settle times below
    // shrink as well.
    const auto window = quick ? 8s : 30s;
    const std::string loadAtStart = bench::LoadAverage();
    const auto benchStart = Clock::now();

    Broker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    optolink_sim::Options options;
    options.paced = true;
    options.accountRequestTime = true;
    std::vector<std::unique_ptr<optolink_sim::Simulator>> sims;
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; the directory
    // holds the config and the gateway's log.
    char pattern[] = "/tmp/doved-gateway-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::ostringstream config;
    config << "name = \"bench\"\n[mqtt]\nport = " << broker.Port() << "\n";
    // Each port has its own simulator and a [[port]] table naming that simulator's port path, with
    // ids "p0" to "p15".
    for (int p = 0; p < kPorts; ++p) {
        sims.push_back(optolink_sim::Simulator::Start(options));
        if (!sims.back()) {
            std::fprintf(stderr, "simulator %d did not start\n", p);
            return 1;
        }
        // Always due: the worker sweeps its stations back to back.
        config << "[[port]]\nname = \"" << sims.back()->PortPath() << "\"\nid = \"p" << p
               << "\"\ntimeout_ms = 100\npoll_ms = 50\n";
        const int stations = p == 0 ? kStationsOnFirst : 1;
        for (int s = 1; s <= stations; ++s) {
            optolink_sim::StationImage image;
            // Each station starts with its own number in groups[2], so the stations of port 0
            // start out with different values.
            image.groups[2] = static_cast<uint8_t>(s);
            sims.back()->SetStation(s, image);
            char address[8];
            // Two gates a station, the number in two digits: station 5 gives "05CA" and "05C0",
            // named "p0_05CA" and "p0_05C0" on port 0.
            std::snprintf(address, sizeof address, "%02dCA", s);
            config << "[[port.gate]]\naddress = \"" << address << "\"\nname = \"p" << p << "_" << address << "\"\n";
            std::snprintf(address, sizeof address, "%02dC0", s);
            config << "[[port.gate]]\naddress = \"" << address << "\"\nname = \"p" << p << "_" << address << "\"\n";
        }
    }
    // The temporary stream is flushed and closed at the end of this statement, before the gateway
    // is started and reads the file.
    std::ofstream(dir + "/gateway.toml") << config.str();

    BackgroundProcess gateway;
    if (!gateway.Start({GATEWAY_PATH, "--config", dir + "/gateway.toml"}, dir + "/gateway.log")) return 1;
    Subscriber subscriber(broker.Port(), "dupline/bench/#");
    const std::string firstGate = "dupline/bench/gate/p0_63CA";
    // The highest-numbered gate of port 0; any payload on it within 20 s is taken as the gateway
    // running, otherwise the log is pointed to.
    if (subscriber.WaitFor(firstGate, [](const std::string &) { return true; }, 20s).topic.empty()) {
        std::fprintf(stderr, "the gateway published nothing; see %s/gateway.log\n", dir.c_str());
        return 1;
    }
    std::this_thread::sleep_for(quick ? 2s : 5s);

    // Steady state: sweeps, CPU, memory.
    const auto steadyFrom = Clock::now();
    // CPU seconds read before and after the window; their difference over the polls in it gives
    // CPU per poll.
    const bench::ProcessFigures before = bench::ReadProcessFigures(gateway.Pid());
    std::this_thread::sleep_for(window);
    const auto steadyTo = Clock::now();
    const bench::ProcessFigures after = bench::ReadProcessFigures(gateway.Pid());
    const size_t polls = PollsIn(sims, steadyFrom, steadyTo);
    // Example: 0.6 CPU seconds over 30000 polls gives 20 µs; the max with 1 keeps a window with no
    // polls from dividing by zero.
    const double cpuPerPollUs = (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(std::max<size_t>(polls, 1));
    // Station 1 of port 0 comes round once per sweep of 63, while port 1's only station is polled
    // back to back, so its cycles are single polls.
    std::vector<double> sweeps = Cycles(*sims[0], 1, steadyFrom, steadyTo);
    const double sweepWire = kStationsOnFirst * kWirePollMs;
    std::vector<double> singleCycles = Cycles(*sims[1], 1, steadyFrom, steadyTo);

    // Change to subscriber, on a port of one station (a sweep of one poll)
    // and on the port of 63.
    std::vector<double> latencyOne, latencyMany;
    // Each sample sets a value from 100 to 199, times from just before SetStation to the message
    // whose payload begins with {"value":N,; a sample that finds no match within 10 s is dropped,
    // not counted.
    auto measure = [&](optolink_sim::Simulator &sim, int station, const std::string &topic, int samples,
                       std::vector<double> &out, std::chrono::milliseconds pause) {
        for (int i = 0; i < samples; ++i) {
            const int value = 100 + (i % 100);
            optolink_sim::StationImage image = *sim.Station(station);
            image.groups[2] = static_cast<uint8_t>(value);
            const auto changed = Clock::now();
            sim.SetStation(station, image);
            Message m = subscriber.WaitFor(
                topic, [&](const std::string &p) { return p.rfind("{\"value\":" + std::to_string(value) + ",", 0) == 0; }, 10s);
            if (!m.topic.empty()) out.push_back(std::chrono::duration<double, std::milli>(m.at - changed).count());
            // The extra i × 7 mod 50 ms (0, 7, 14, …, 49, 6, …) varies where in the sweep the next
            // change lands.
            std::this_thread::sleep_for(pause + std::chrono::milliseconds(i * 7 % 50));
            // Going back to 1 between samples makes every next value a change from what the
            // gateway last saw, as long as a poll falls within the pause.
            image.groups[2] = 1;
            sim.SetStation(station, image);
            std::this_thread::sleep_for(pause);
        }
    };
    measure(*sims[1], 1, "dupline/bench/gate/p1_01CA", quick ? 10 : 40, latencyOne, 150ms);
    // The 4000 ms pause exceeds the sweep bound of about 3675 ms, so a poll sees each step; each
    // sample takes about two sweeps, hence the few samples.
    measure(*sims[0], 32, "dupline/bench/gate/p0_32CA", quick ? 2 : 6, latencyMany, 4000ms);

    // One dead station on the first port: the sweep of the others.
    optolink_sim::Response dead;
    // A silent default response means station 40 answers nothing, so each poll of it runs to the
    // port's 100 ms time-out.
    dead.silent = true;
    sims[0]->SetDefaultResponse(40, dead);
    // The window starts only after this settle, so it sees the settled offline state and not the
    // first failing polls.
    std::this_thread::sleep_for(quick ? 10s : 15s);  // offline after two polls
    const auto deadFrom = Clock::now();
    std::this_thread::sleep_for(window);
    const auto deadTo = Clock::now();
    std::vector<double> deadSweeps = Cycles(*sims[0], 1, deadFrom, deadTo);
    std::vector<double> othersSweeps = SweepsWithout(*sims[0], 40, deadFrom, deadTo);
    // The median poll is taken from the steady window, before station 40 went silent, so no
    // time-outs are in it.
    const double medianPoll = MedianPoll(*sims[0], steadyFrom, steadyTo);
    std::vector<double> probes;
    // Only the number of station 40's queries in the dead window is used; the report divides it by
    // 4, the tries of one probe.
    for (Clock::time_point t : QueriesOf(*sims[0], StationPrefix(40)))
        if (t >= deadFrom && t < deadTo) probes.push_back(0);
    // Final memory is read before Stop, while the gateway process still exists.
    const bench::ProcessFigures end = bench::ReadProcessFigures(gateway.Pid());

    gateway.Stop();
    // 63 × 2 + 15 × 2 = 156 gates.
    int gates = kStationsOnFirst * 2 + (kPorts - 1) * 2;

    const double medianSweep = bench::Median(sweeps), medianDead = bench::Median(deadSweeps);
    // Example: a median sweep of 3700 ms gives 3675 / 3700 ≈ 0.993, above the 0.98 goal.
    const double efficiency = sweepWire / medianSweep;
    // Relative change against the steady sweep: 3774 / 3700 − 1 = +0.02, the edge of the 2 % goal.
    const double deadChange = medianDead / medianSweep - 1;
    const double othersChange = bench::Median(othersSweeps) / medianSweep - 1;
    // Percentile uses index floor(0.99 n) capped at n − 1, so with 40 samples (39.6 → 39) or 10
    // (9.9 → 9) the p99 is the maximum; an empty vector gives 0 here as for the max.
    const double latencyOneP99 = bench::Percentile(latencyOne, 0.99), latencyOneMax = latencyOne.empty() ? 0 : *std::max_element(latencyOne.begin(), latencyOne.end());
    const double latencyManyMax = latencyMany.empty() ? 0 : *std::max_element(latencyMany.begin(), latencyMany.end());
    const double singleSweep = bench::Median(singleCycles);
    // A change that lands just after the station answered waits for the
    // next poll and then for that poll's exchange: one sweep and one poll.
    const double boundOne = singleSweep + kWirePollMs + 5, boundMany = medianSweep + kWirePollMs + 5;

    // The Met column compares the peak (hwmKb) with 8 × 1024 kB, efficiency with 0.98, the others'
    // change with ±2 % and the worst latencies with one sweep + 5 ms; the paragraph below checks
    // them again against the bound that adds one poll.
    std::ostringstream out;
    out << "## 6. doved-gateway\n\n"
        << "`doved-gateway` with " << kPorts << " ports, each a paced `optolink-sim` at 9600 baud (the request's own wire time "
        << "accounted), " << kStationsOnFirst << " stations on the first and one on each other, two gates a station (" << gates
        << " gates), every station due at once (poll_ms 50), a mosquitto on 127.0.0.1 and one subscriber. Sweeps are the "
        << "times between consecutive polls of station 1 as the simulator saw them; a poll's wire bound is 12 + 44 characters, "
        << bench::Fixed(kWirePollMs, 3) << " ms. Measured over " << std::chrono::duration_cast<std::chrono::seconds>(window).count()
        << " s" << (quick ? " (quick run)" : "") << ".\n\n"
        << "| Goal | Figure | Met |\n|---|---|---|\n"
        << "| Resident memory under 8 MB | " << bench::Fixed(end.rssKb / 1024.0, 1) << " MB resident, peak " << bench::Fixed(end.hwmKb / 1024.0, 1)
        << " MB | " << (end.hwmKb < 8 * 1024 ? "yes" : "**no**") << " |\n"
        << "| Sweep of 63 stations at least 98 % of the wire bound | median " << bench::Fixed(medianSweep, 1) << " ms against "
        << bench::Fixed(sweepWire, 1) << " ms: " << bench::Fixed(efficiency * 100, 2) << " %; the median poll " << bench::Fixed(medianPoll, 2)
        << " ms, " << bench::Fixed(kWirePollMs / medianPoll * 100, 2) << " % of its wire bound | "
        << (efficiency >= 0.98 ? "yes" : "**no**") << " |\n"
        << "| One dead station: the others' sweep unchanged within 2 % | the sweep less the time the dead station held the "
        << "line: median " << bench::Fixed(bench::Median(othersSweeps), 1) << " ms, " << (othersChange >= 0 ? "+" : "") << bench::Fixed(othersChange * 100, 2)
        << " %; the whole sweep, probes included: median " << bench::Fixed(medianDead, 1) << " ms, " << (deadChange >= 0 ? "+" : "")
        << bench::Fixed(deadChange * 100, 2) << " % (" << probes.size() / 4 << " probes, each 4 x (100 + 100) ms, at most one per "
        << "probe_ms of 10 s) | " << (std::abs(othersChange) <= 0.02 ? "yes" : "**no**") << " (the others' polls) |\n"
        << "| Change to subscriber within one sweep + 5 ms | one-station port (sweep " << bench::Fixed(singleSweep, 1) << " ms): median "
        << bench::Fixed(bench::Median(latencyOne), 1) << ", p99 " << bench::Fixed(latencyOneP99, 1) << ", max " << bench::Fixed(latencyOneMax, 1)
        << " ms over " << latencyOne.size() << "; 63-station port: max " << bench::Fixed(latencyManyMax, 1) << " ms over "
        << latencyMany.size() << " | " << (latencyOneMax <= singleSweep + 5 && latencyManyMax <= medianSweep + 5 ? "yes" : "**no**")
        << " |\n"
        << "| CPU per poll | " << bench::Fixed(cpuPerPollUs, 1) << " µs (user + system of the gateway process over " << polls
        << " polls) | |\n\n"
        << "Change to subscriber: the time from `SetStation` on the simulator to the subscriber's receipt of the new value. "
        << "No poller can meet one sweep + 5 ms in the worst case: a change that lands just after the station answered a poll "
        << "waits for the next poll of that station (up to one sweep) and then for that poll's own exchange on the wire "
        << "(" << bench::Fixed(kWirePollMs, 1) << " ms). Against that bound, one sweep + one poll + 5 ms, the worst figures are "
        << bench::Fixed(latencyOneMax, 1) << " ms of " << bench::Fixed(boundOne, 1) << " ms (one-station port) and " << bench::Fixed(latencyManyMax, 1)
        << " ms of " << bench::Fixed(boundMany, 1) << " ms (63 stations): "
        << (latencyOneMax <= boundOne && latencyManyMax <= boundMany ? "met" : "**not met**") << ".\n\n"
        << "The machine is shared: load average (1 min) " << loadAtStart << " at the start, " << bench::LoadAverage()
        << " at the end, over " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - benchStart).count()
        << " s. The simulators run in the benchmark's process and share the machine's 2 CPUs with the gateway, the broker "
        << "and whatever else runs; a stall of either side lengthens a poll, so the sweep figures are a lower bound of "
        << "what the gateway achieves on a quiet machine.\n";
    // Appended, so the sections other benches wrote to the same file are kept.
    std::ofstream(resultsPath, std::ios::app) << out.str();
    std::printf("%s", out.str().c_str());
    std::remove((dir + "/gateway.toml").c_str());
    std::remove((dir + "/gateway.log").c_str());
    // rmdir removes only an empty directory, hence the two files go first.
    rmdir(dir.c_str());
    return 0;
}
