// One port's worker: the only thread that calls the driver for its
// context. It polls each station with one BlockRead, writes ahead of
// polls, parks silent stations, and reopens a lost port with a backoff.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/doved-gateway/config.h"
#include "tools/doved-gateway/driver.h"
#include "tools/doved-gateway/gateway.h"

namespace gateway {

// The driver's name of the device a configured port path leads to now
// ("pts/3" for /dev/pts/3, "ttyUSB0" for a by-id link to /dev/ttyUSB0);
// empty when the path leads nowhere.
std::string DriverPortName(const std::string &configuredPath);

struct WriteJob {
    const GateConfig *gate = nullptr;
    std::vector<int> values;
    std::string id;  // JSON
};

class PortWorker {
public:
    PortWorker(const PortConfig &config, Driver &driver, Gateway &gateway, const QorInfo &info);
    ~PortWorker();

    void Start();
    // Asks the worker to stop; Join waits until it has closed its port.
    void RequestStop();
    void Join();
    // Runs the driver's EndQor on this worker's (closed) context.
    void EndDriver();

    void QueueWrite(WriteJob job);

private:
    struct Station {
        int number = 0;
        std::string text;          // "05AA": the address of its BlockRead
        uint32_t words[5] = {};
        int count = 2;             // groups read
        int periodMs = 1000;
        std::vector<const GateConfig *> gates;
        int failures = 0;          // polls without a reply in a row
        bool offline = false;
        bool failedLast = false;   // its latest poll since the port opened brought no reply
        bool polledSinceOpen = false;
        bool resumeAtOnce = true;  // polled as soon as the port is back
        int outcome = -1;          // of its latest poll: the result, 3 for a field fault
        std::chrono::steady_clock::time_point next{};
    };

    void Run();
    bool Open(bool quiet);
    void PortLost(const std::string &why);
    bool DeviceGone() const;
    void Sweep();
    int Poll(Station &station);
    void Write(const WriteJob &job);
    Station *StationOf(int number);
    std::chrono::steady_clock::time_point NextDue() const;

    const PortConfig &config_;
    Driver &driver_;
    Gateway &gateway_;
    QorInfo info_;
    std::vector<uint64_t> context_;
    std::vector<Station> stations_;

    bool open_ = false;
    std::string openName_;  // the driver's name of the port last opened
    std::chrono::milliseconds backoff_{100};
    std::chrono::steady_clock::time_point nextOpen_{};

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<WriteJob> writes_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace gateway
