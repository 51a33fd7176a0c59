// doved-gateway as a Modbus TCP server: requests per second answered from
// the station image cache with 4 libmodbus clients, the latency of a read
// the station must answer against the wire time of one exchange, and the
// gateway's resident memory with the server on. One paced simulator at
// 9600 baud. Writes its section of RESULTS.md.
//
//   doved-modbus-bench --results FILE [--quick]
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "tests/qorctl/process.h"
#include "tools/optolink-sim/optolink_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Four client threads load the cached reads at once; the report counts one more connection, the
// probe.
constexpr int kClients = 4;
// 56 characters of 10 bits at 9600 baud: 560000 / 9600 ≈ 58.3 ms for the request and its reply.
constexpr double kWireExchangeMs = 56 * 10 * 1000.0 / 9600;  // 12 + 44 characters at 9600 baud

// Returns a connected context for the given unit, or nullptr after freeing it if creation or
// connect fails; the caller owns the context and must close and free it.
modbus_t *Client(int port, int unit) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) return nullptr;
    // A 10 s response time-out bounds every call on this context, the reads the station must
    // answer included.
    modbus_set_response_timeout(ctx, 10, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    modbus_set_slave(ctx, unit);
    return ctx;
}

}  // namespace

int main(int argc, char **argv) {
    std::string resultsPath;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        // A "--results" with no value after it is ignored, leaving the path empty and giving the
        // usage exit 64.
        if (std::strcmp(argv[i], "--results") == 0 && i + 1 < argc) resultsPath = argv[++i];
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    }
    if (resultsPath.empty()) {
        std::fprintf(stderr, "usage: doved-modbus-bench --results FILE [--quick]\n");
        return 64;
    }
    // Quick mode: a 3 s load window and 5 uncached samples instead of 10 s and 20.
    const auto window = quick ? 3s : 10s;
    const int samples = quick ? 5 : 20;
    const std::string loadAtStart = bench::LoadAverage();
    const auto benchStart = Clock::now();

    optolink_sim::Options options;
    options.paced = true;
    options.accountRequestTime = true;
    auto sim = optolink_sim::Simulator::Start(options);
    if (!sim) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    optolink_sim::StationImage image;
    // The reads below check register 2 for this 0x5A to tell a correct answer from a wrong one.
    image.groups[2] = 0x5A;
    sim->SetStation(5, image);
    sim->SetStation(7, image);
    // Station 5 is polled every second: its reads come from the cache.
    // Station 7 is polled once a day: after a write it did not answer, its
    // image is unknown and a read must ask it, on a line nothing else uses.
    const int port = FreeLoopbackPort();
    char pattern[] = "/tmp/doved-modbus-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // 86400000 ms is one day: station 7's poll and the probes are not due within the run, while
    // station 5 is polled every 1000 ms.
    std::ofstream(dir + "/gateway.toml") << "name = \"bench\"\n[modbus]\nlisten = \"127.0.0.1:" << port
                                          << "\"\n[[port]]\nname = \"" << sim->PortPath()
                                          << "\"\ntimeout_ms = 100\nprobe_ms = 86400000\n"
                                             "[[port.gate]]\naddress = \"05CA\"\npoll_ms = 1000\n"
                                             "[[port.gate]]\naddress = \"07CA\"\npoll_ms = 86400000\n";
    BackgroundProcess gateway;
    if (!gateway.Start({GATEWAY_PATH, "--config", dir + "/gateway.toml"}, dir + "/gateway.log")) return 1;
    modbus_t *probe = nullptr;
    // Up to 100 attempts 50 ms apart, about 5 s, for the server to listen; the connected probe
    // stays open until the end.
    for (int i = 0; i < 100 && probe == nullptr; ++i) {
        probe = Client(port, 5);
        if (probe == nullptr) std::this_thread::sleep_for(50ms);
    }
    if (probe == nullptr) {
        std::fprintf(stderr, "the gateway does not listen; see %s/gateway.log\n", dir.c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s);
    const bench::ProcessFigures idle = bench::ReadProcessFigures(gateway.Pid());

    // Requests per second from the cache, 4 clients at once, 16 registers each.
    std::atomic<bool> go{false}, stop{false};
    // Each thread writes only its own slot and the main thread reads them after join, so no lock
    // is used.
    std::vector<long> counts(kClients, 0), failures(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            modbus_t *ctx = Client(port, 5);
            if (ctx == nullptr) {
                // −1 marks a client that never connected.
                failures[c] = -1;
                return;
            }
            uint16_t registers[16];
            while (!go.load()) std::this_thread::yield();
            while (!stop.load()) {
                // A success needs all 16 registers and 0x5A in register 2; short reads, errors and
                // wrong values count as failures.
                if (modbus_read_registers(ctx, 0, 16, registers) == 16 && registers[2] == 0x5A)
                    ++counts[c];
                else
                    ++failures[c];
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    // 200 ms for the threads to connect before the CPU baseline is read.
    std::this_thread::sleep_for(200ms);
    const bench::ProcessFigures before = bench::ReadProcessFigures(gateway.Pid());
    const auto from = Clock::now();
    // from is taken before go and to after stop, so a request still in flight at stop may finish
    // and count.
    go = true;
    std::this_thread::sleep_for(window);
    stop = true;
    const auto to = Clock::now();
    // Read before join, while the clients are still connected, so its thread count includes them.
    const bench::ProcessFigures during = bench::ReadProcessFigures(gateway.Pid());
    for (std::thread &t : clients) t.join();
    long total = 0, failed = 0;
    for (int c = 0; c < kClients; ++c) {
        total += counts[c];
        failed += failures[c];
    }
    const double seconds = std::chrono::duration<double>(to - from).count();
    // Example: 50000 reads over 10.0 s give 5000 requests/s; max(total, 1L) keeps the CPU division
    // defined when no read succeeded.
    const double rps = static_cast<double>(total) / seconds;
    const double cpuPerRequestUs = (during.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(std::max(total, 1L));

    // A read the station answers: station 7's image made unknown by a
    // write it did not answer, then the read timed.
    modbus_t *seven = Client(port, 7);
    std::vector<double> uncached;
    int wrong = 0;
    for (int i = 0; i < samples && seven != nullptr; ++i) {
        // With station 7 removed the write goes unanswered; restoring it before the read lets the
        // timed read succeed from the station itself.
        sim->RemoveStation(7);
        uint16_t one = 1;
        modbus_write_registers(seven, 0, 1, &one);  // gateway target failed to respond
        sim->SetStation(7, image);
        std::this_thread::sleep_for(50ms);
        uint16_t registers[16];
        const auto start = Clock::now();
        const int got = modbus_read_registers(seven, 0, 16, registers);
        const auto end = Clock::now();
        // Only reads of 16 registers with 0x5A are timed; any other outcome counts in wrong.
        if (got == 16 && registers[2] == 0x5A)
            uncached.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        else
            ++wrong;
    }
    // And the same read from the cache, for comparison.
    std::vector<double> cached;
    // 200 reads after the uncached ones, timed in µs; only the count of registers is checked, not
    // their value.
    for (int i = 0; i < 200 && seven != nullptr; ++i) {
        uint16_t registers[16];
        const auto start = Clock::now();
        if (modbus_read_registers(seven, 0, 16, registers) == 16)
            cached.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (seven != nullptr) modbus_free(seven);
    modbus_close(probe);
    modbus_free(probe);
    // Read before Stop, so hwmKb is the peak over the whole run.
    const bench::ProcessFigures end = bench::ReadProcessFigures(gateway.Pid());
    gateway.Stop();
    const double benchSeconds = std::chrono::duration<double>(Clock::now() - benchStart).count();

    std::ostringstream out;
    // Percentile(uncached, 1.0) takes index min(n − 1, n) = n − 1, the maximum; an empty vector
    // gives 0. The thread count comes from the figures read while kClients + 1 = 5 connections
    // were open.
    out << "\n## 7. doved-gateway as a Modbus TCP server\n\n"
        << "`doved-modbus-bench` (`bench/modbus_bench.cpp`, `bash bench/run.sh --modbus`): `doved-gateway` with `[modbus]` "
           "on 127.0.0.1 and no broker, one port on a paced `optolink-sim` at 9600 baud (the request's own wire time "
           "counted), station 5 polled every second, station 7 once a day; clients are libmodbus's. Load average "
        << loadAtStart << " at the start; the run took " << bench::Fixed(benchSeconds, 0) << " s" << (quick ? " (quick run)" : "")
        << ".\n\n"
        << "| Measure | Value |\n|---|---|\n"
        << "| Reads of 16 holding registers from the cache, " << kClients << " clients at once, " << bench::Fixed(seconds, 0)
        << " s | " << bench::Fixed(rps, 0) << " requests/s (" << failed << " failed) |\n"
        << "| Gateway CPU per cached request | " << bench::Fixed(cpuPerRequestUs, 1) << " µs |\n"
        << "| One client, a cached read: median, 99th percentile | " << bench::Fixed(bench::Median(cached), 0) << " µs, "
        << bench::Fixed(bench::Percentile(cached, 0.99), 0) << " µs |\n"
        << "| A read the station answers (image unknown), " << uncached.size() << " reads: median, max | "
        << bench::Fixed(bench::Median(uncached), 1) << " ms, " << bench::Fixed(bench::Percentile(uncached, 1.0), 1) << " ms"
        << (wrong > 0 ? " (" + std::to_string(wrong) + " wrong or failed)" : std::string()) << " |\n"
        << "| Wire time of one exchange (12 + 44 characters at 9600 baud) | " << bench::Fixed(kWireExchangeMs, 1) << " ms |\n"
        << "| Resident memory: started, after the load (peak) | " << idle.rssKb << " kB, " << end.rssKb << " kB ("
        << end.hwmKb << " kB), " << during.threads << " threads with " << kClients + 1 << " clients connected |\n"
        << "\nA cached read never touches the line; one the station must answer waits for the one exchange and "
           "the worker's hand-over, nothing more when the line is free (a poll already running on it comes first). "
           "Each client is a thread of the gateway while it is connected.\n";
    // Appended to keep the other benches' sections, and echoed to standard output.
    std::ofstream(resultsPath, std::ios::app) << out.str();
    std::printf("%s", out.str().c_str());
    return 0;
}
