// The gateway: one worker per port polls its stations through the driver,
// the states of ports, stations and gates live here, and every change goes
// out to the broker as retained messages under the topic prefix.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/doved-gateway/config.h"
#include "tools/doved-gateway/driver.h"
#include "tools/doved-gateway/mqtt.h"

namespace gateway {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A gate's value in JSON: a number, or an array for a block.
std::string FormatValue(GateKind kind, const std::vector<int> &value);

// "2026-12-12T13:00:00.123Z"
std::string IsoTime(WallTime time);

// What the gateway knows of a gate, as its topic shows it.
struct GateState {
    const GateConfig *config = nullptr;
    std::string portId;
    std::optional<std::vector<int>> value;  // the last good value
    std::string quality;                    // "good", "bad", "stale"; empty before the first read
    std::string error;                      // with "bad"
    WallTime readAt{};                      // when the last good value was read
    SteadyTime goodAt{};                    // the same on the steady clock
    SteadyTime publishedAt{};
    std::string published;                  // the payload last published
};

struct StationState {
    int number = 0;
    std::string status;  // "online", "offline", "fault"; empty before the first poll
};

struct PortCounters {
    uint64_t polls = 0, good = 0, noReply = 0, rejected = 0;
    long sweepMs = 0;
};

struct PortState {
    std::string state = "closed";  // "open", "lost", "closed"
    PortCounters counters;
    SteadyTime publishedAt{};
    bool dirty = false;
};

class PortWorker;
class ModbusServer;

// A station's group bytes as its latest good poll brought them.
struct StationImage {
    StationBytes groups{};
    SteadyTime at{};
};

class Gateway {
public:
    Gateway(const Config &config, Driver &driver);
    ~Gateway();

    // Connects to the broker and starts one worker per port.
    bool Start(std::string *error);
    // Called often by the main thread: stale qualities and the periodic
    // republication.
    void Tick();
    // Stops the workers (each closes its port), ends the driver, publishes
    // "offline" and leaves the broker.
    void Stop();

    // For the workers.
    void SetPort(const std::string &portId, const std::string &state);
    void CountPoll(const std::string &portId, int result);
    void SetSweep(const std::string &portId, long ms);
    void SetStation(const std::string &portId, int station, const std::string &status);
    void SetGateGood(const GateConfig &gate, std::vector<int> value, WallTime at, SteadyTime steadyAt);
    void SetGateBad(const GateConfig &gate, const std::string &error);
    std::optional<std::vector<int>> GoodValue(const GateConfig &gate);
    void PublishResult(const GateConfig &gate, const std::string &payload);
    void PublishResult(const std::string &gateName, const std::string &payload);

    // The station image cache the Modbus server answers reads from.
    void SetStationImage(const std::string &portId, int station, const StationBytes &groups, SteadyTime at);
    void ForgetStationImage(const std::string &portId, int station);
    // The image when it is younger than maxAge.
    std::optional<StationBytes> FreshStationImage(const std::string &portId, int station,
                                                  std::chrono::milliseconds maxAge);

    const std::string &Prefix() const { return prefix_; }

private:
    void OnConnected();
    void OnMessage(const std::string &topic, const std::string &payload);
    void PublishGate(GateState &gate, SteadyTime now, bool force);
    void PublishPort(const std::string &portId, PortState &port, SteadyTime now);
    void PublishStation(const std::string &portId, const StationState &station);
    void PublishDiscovery();
    std::string GatePayload(const GateState &gate) const;

    const Config &config_;
    Driver &driver_;
    std::string prefix_;
    std::unique_ptr<MqttClient> mqtt_;
    std::vector<std::unique_ptr<PortWorker>> workers_;
    std::unique_ptr<ModbusServer> modbus_;

    std::mutex lock_;  // guards everything below
    std::map<std::string, GateState> gates_;  // by name
    std::map<std::string, PortState> ports_;  // by id
    std::map<std::string, std::map<int, StationState>> stations_;
    std::map<std::string, PortWorker *> workerOfGate_;
    std::map<std::pair<std::string, int>, StationImage> images_;  // by port id and station
    bool stopping_ = false;
};

}  // namespace gateway
