// One port's worker: the only thread that calls the driver for its
// context. It polls each station with one BlockRead, writes ahead of
// polls, parks silent stations, and reopens a lost port with a backoff.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/doved-gateway/config.h"
#include "tools/doved-gateway/driver.h"
#include "tools/doved-gateway/gateway.h"
#include "tools/doved-gateway/modbus_map.h"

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

// What a bus request of a Modbus client came to.
struct BusOutcome {
    int result = QOR_FAILED;  // the driver's result; 3: the station reports its field equipment
    StationBytes groups{};    // a read's group bytes, with result 0
};

// A Modbus client's request that the worker carries out on the bus, ahead
// of its polls. The client may go before it runs: an abandoned job that
// has not started is dropped; one that has is finished and its outcome
// lost.
struct BusJob {
    modbus::Action action = modbus::Action::ReadHolding;
    int station = 0;
    int group = 0, bit = 0, value = 0;
    std::vector<int> values;
    std::atomic<bool> abandoned{false};
    std::promise<BusOutcome> outcome;
};

class PortWorker {
public:
    // wholeStations: every station is read with all 16 groups (the Modbus
    // map shows them all), not only as far as its gates reach.
    PortWorker(const PortConfig &config, Driver &driver, Gateway &gateway, const QorInfo &info,
               bool wholeStations = false);
    ~PortWorker();

    void Start();
    // Asks the worker to stop; Join waits until it has closed its port.
    void RequestStop();
    void Join();
    // Runs the driver's EndQor on this worker's (closed) context.
    void EndDriver();

    void QueueWrite(WriteJob job);
    // Queued behind what runs, ahead of the polls still to come.
    void QueueBus(std::shared_ptr<BusJob> job);

    // The stations polled, and each one's poll period (fixed at the start).
    std::vector<int> StationNumbers() const;
    int StationPeriodMs(int number) const;
    const std::string &Id() const { return config_.id; }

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
        StationBytes groups{};     // of its latest good poll
        std::chrono::steady_clock::time_point next{};
    };

    void Run();
    bool Open(bool quiet);
    void PortLost(const std::string &why);
    bool DeviceGone() const;
    void Sweep();
    int Poll(Station &station);
    void Write(const WriteJob &job);
    void Carry(BusJob &job);
    struct Job {
        WriteJob write;
        std::shared_ptr<BusJob> bus;
    };
    void RunJob(Job &job);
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
    std::deque<Job> writes_;  // MQTT writes and Modbus requests, in order of arrival
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace gateway
