/*
 * Drives one serial port through the driver on a thread of its own. The constructor groups the
 * configured gates into stations; Run opens the port, then loops, taking queued jobs (MQTT writes
 * and Modbus bus jobs) one at a time ahead of Sweep, which polls each due station and drains the
 * queue again before each poll. Poll turns a block read into the Gateway's station image, station
 * state and gate values; two silent polls in a row mark a station offline, and a vanished device
 * or an all-silent port closes the port, reopened on a backoff from 100 ms to 5 s. lock_ guards
 * writes_ and stop_ only; all other state belongs to the worker thread.
 */
#include "tools/doved-gateway/port_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace gateway {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reopen delays double between these: 100, 200, 400 ms up to 3200 ms, then 5000 ms.
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kLastBackoff{5000};

std::string TwoDigits(int number) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", number);
    return text;
}

std::string FileSystemPath(const std::string &configured) {
    // A name without a leading slash is taken as under /dev: "ttyUSB0" becomes "/dev/ttyUSB0".
    return configured.front() == '/' ? configured : "/dev/" + configured;
}

bool HasLine(const std::vector<DriverLine> &lines, const char *part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const DriverLine &line) { return line.text.find(part) != std::string::npos; });
}

}  // namespace

// Follows links to the real device and strips "/dev/", so a link by id yields the device's own
// name; empty when the path does not resolve.
std::string DriverPortName(const std::string &configuredPath) {
    char resolved[PATH_MAX];
    if (realpath(FileSystemPath(configuredPath).c_str(), resolved) == nullptr) return "";
    std::string name = resolved;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    return name;
}

PortWorker::PortWorker(const PortConfig &config, Driver &driver, Gateway &gateway, const QorInfo &info,
                       bool wholeStations)
    : config_(config), driver_(driver), gateway_(gateway), info_(info),
      context_((static_cast<size_t>(std::max(info.contextSize, 1)) + 7) / 8, 0) {
    for (const GateConfig &gate : config_.gates) {
        // Gates of one station share a Station; the pointer is used only within this round, as
        // push_back may move the elements.
        Station *station = StationOf(gate.location.station);
        if (station == nullptr) {
            Station fresh;
            fresh.number = gate.location.station;
            // Polls read from group A: station 5 gives "05AA".
            fresh.text = TwoDigits(fresh.number) + "AA";
            fresh.periodMs = gate.pollMs;
            stations_.push_back(fresh);
            station = &stations_.back();
        }
        station->gates.push_back(&gate);
        // A station is polled as often as its most frequent gate.
        station->periodMs = std::min(station->periodMs, gate.pollMs);
        // A count of 1 would be decoded as a single gate: two at least.
        station->count = std::max({station->count, GroupsNeeded(gate.location), 2});
        if (wholeStations) station->count = 16;
    }
    for (Station &station : stations_) {
        // The parser's words for the station's block: station, group A.
        station.words[0] = static_cast<uint32_t>(station.number);
        station.words[3] = 255;
        station.words[4] = 16;
    }
}

// Stops and joins the thread, so nothing runs on this object once it is gone.
PortWorker::~PortWorker() {
    RequestStop();
    Join();
}

PortWorker::Station *PortWorker::StationOf(int number) {
    for (Station &station : stations_) {
        if (station.number == number) return &station;
    }
    return nullptr;
}

void PortWorker::Start() { thread_ = std::thread([this] { Run(); }); }

void PortWorker::RequestStop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
}

void PortWorker::Join() {
    if (thread_.joinable()) thread_.join();
}

void PortWorker::EndDriver() { driver_.Call(QOR_OP_END_QOR, context_.data(), nullptr); }

void PortWorker::QueueWrite(WriteJob job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        writes_.push_back(Job{std::move(job), nullptr});
    }
    wake_.notify_all();
}

void PortWorker::QueueBus(std::shared_ptr<BusJob> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Once stopped no job is taken any more, so a late one is answered at once with an empty
        // outcome, outside lock_, rather than left waiting on its promise.
        if (!stop_) {
            writes_.push_back(Job{WriteJob{}, std::move(job)});
            job = nullptr;
        }
    }
    if (job) {
        job->outcome.set_value(BusOutcome{});
        return;
    }
    wake_.notify_all();
}

std::vector<int> PortWorker::StationNumbers() const {
    std::vector<int> numbers;
    for (const Station &station : stations_) numbers.push_back(station.number);
    return numbers;
}

int PortWorker::StationPeriodMs(int number) const {
    for (const Station &station : stations_) {
        if (station.number == number) return station.periodMs;
    }
    // 0 for a station this port does not poll.
    return 0;
}

void PortWorker::RunJob(Job &job) {
    if (job.bus)
        Carry(*job.bus);
    else
        Write(job.write);
}

void PortWorker::Carry(BusJob &job) {
    using modbus::Action;
    // The client has gone: nothing of its request reaches the bus.
    if (job.abandoned.load()) {
        job.outcome.set_value(BusOutcome{});
        return;
    }
    Station *station = StationOf(job.station);
    // A closed port, or a station this port does not poll, also gets the empty outcome.
    if (!open_ || station == nullptr) {
        job.outcome.set_value(BusOutcome{});
        return;
    }
    BusOutcome outcome;
    // Any read polls the whole station and returns all its group bytes, whatever part was asked
    // for.
    if (job.action == Action::ReadHolding || job.action == Action::ReadCoils || job.action == Action::ReadInput) {
        outcome.result = Poll(*station);
        if (outcome.result == QOR_REFUSED && station->outcome == 3) outcome.result = 3;
        outcome.groups = station->groups;
        job.outcome.set_value(outcome);
        return;
    }
    const bool block = job.action == Action::WriteBlock;
    std::vector<int16_t> buffer(18, 0);
    std::string text = TwoDigits(job.station);
    GateRecord record{};
    record.words[0] = static_cast<uint32_t>(job.station);
    record.words[4] = 16;
    if (block) {
        text += "AA";
        for (size_t i = 0; i < job.values.size() && i < 16; ++i) buffer[i] = static_cast<int16_t>(job.values[i]);
        record.elementCount = static_cast<int32_t>(std::min<size_t>(job.values.size(), 16));
        record.words[3] = 255;
    } else {
        // The gate's address as an operator writes it: "05CA" for the byte
        // of group C, "05C3" for its bit with suffix 3.
        text += static_cast<char>('A' + job.group);
        text += job.action == Action::WriteBit ? static_cast<char>('0' + job.bit) : 'A';
        record.words[2] = static_cast<uint32_t>(job.group);
        // Bit order is reversed for the driver: suffix 3 in group C of station 5 gives "05C3",
        // words[2] 2 and words[3] 4; a byte write gives "05CA" and 255.
        record.words[3] = job.action == Action::WriteBit ? static_cast<uint32_t>(7 - job.bit) : 255u;
        record.elementCount = 1;
        buffer[1] = static_cast<int16_t>(job.value);
    }
    record.text = text.c_str();
    record.values = buffer.data();
    outcome.result = driver_.Call(block ? QOR_OP_BLOCK_WRITE : QOR_OP_SINGLE_WRITE, context_.data(), &record);
    if (outcome.result != QOR_DONE) {
        LogLine("port " + config_.id + ": Modbus write " + text + " to station " + TwoDigits(job.station) + " " +
                (outcome.result == QOR_REFUSED ? "rejected" : "not answered"));
        // What the station holds now is not known: the next read asks it.
        gateway_.ForgetStationImage(config_.id, job.station);
        job.outcome.set_value(outcome);
        return;
    }
    // The station's image as it was is no longer its image: a read that
    // follows the answer goes to the bus, and the new bytes are read back
    // at once for the cache and the broker.
    gateway_.ForgetStationImage(config_.id, job.station);
    // The answer goes out before the read-back, so the Modbus client does not wait for the poll;
    // station was checked for null above.
    job.outcome.set_value(outcome);
    Poll(*station);
}

bool PortWorker::Open(bool quiet) {
    std::string name = DriverPortName(config_.path);
    if (name.empty()) {
        if (!quiet) LogLine("port " + config_.id + ": " + config_.path + " leads to no device");
        return false;
    }
    // QOR_PORT_NAME_SIZE counts the terminating zero, so the name must be shorter; strncpy into
    // the zeroed record keeps that zero.
    if (name.size() >= QOR_PORT_NAME_SIZE) {
        if (!quiet) LogLine("port " + config_.id + ": device name " + name + " is longer than the driver's 11 characters");
        return false;
    }
    StartParams start{};
    std::strncpy(start.portName, name.c_str(), sizeof start.portName - 1);
    start.enabled = 1;
    // Milliseconds to the driver's tens, rounded: 250 gives 25, 4 gives 1 rather than 0.
    start.replyTimeout = std::max(1, (config_.timeoutMs + 5) / 10);
    start.line = info_.defaultLine;
    if (config_.baud) start.line.baud = static_cast<uint16_t>(*config_.baud);
    if (config_.dataBits) start.line.dataBits = static_cast<uint16_t>(*config_.dataBits);
    if (config_.parity) start.line.parity = static_cast<uint16_t>(*config_.parity);
    if (config_.stopBits) start.line.stopBits = static_cast<uint16_t>(*config_.stopBits);
    std::vector<DriverLine> lines;
    if (driver_.Call(QOR_OP_COLD_START, context_.data(), &start, &lines, quiet) != QOR_DONE) return false;
    if (!openName_.empty() && openName_ != name)
        LogLine("port " + config_.id + ": " + config_.path + " now leads to " + name);
    openName_ = name;
    return true;
}

// Gone when the path no longer exists or now resolves to another device than the one opened, as
// after a replug under a new name.
bool PortWorker::DeviceGone() const {
    struct stat info {};
    if (stat(FileSystemPath(config_.path).c_str(), &info) != 0) return true;
    return DriverPortName(config_.path) != openName_;
}

void PortWorker::PortLost(const std::string &why) {
    // Closed at once, so that a replugged adapter can come back under the
    // same name.
    driver_.Call(QOR_OP_CLOSE_COM, context_.data(), nullptr);
    open_ = false;
    LogLine("port " + config_.id + " lost (" + why + "); reopening");
    gateway_.SetPort(config_.id, "lost");
    for (Station &station : stations_) {
        // Stations that were answering are polled as soon as the port reopens; offline ones keep
        // their probe times.
        station.resumeAtOnce = !station.offline;
        station.polledSinceOpen = false;
        station.failedLast = false;
        gateway_.SetStation(config_.id, station.number, "offline");
        for (const GateConfig *gate : station.gates) gateway_.SetGateBad(*gate, "port_lost");
    }
    // The delay now in force, then doubled: a first loss waits 100 ms, the next failed open 200
    // ms.
    nextOpen_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, kLastBackoff);
}

int PortWorker::Poll(Station &station) {
    // Periods count from the start of a poll, so a station polled every
    // 1000 ms is polled every 1000 ms, not every 1000 ms plus the exchange.
    const auto started = Clock::now();
    std::vector<int16_t> buffer(18, 0);
    GateRecord record{};
    record.text = station.text.c_str();
    std::memcpy(record.words, station.words, sizeof record.words);
    record.elementCount = station.count;
    record.values = buffer.data();
    // The driver's lines of a poll are logged when the station's outcome
    // changes (or with -v): a station in trouble is reported once, not at
    // every poll.
    std::vector<DriverLine> lines;
    const int32_t result = driver_.Call(QOR_OP_BLOCK_READ, context_.data(), &record, &lines, !driver_.Verbose());
    const auto now = Clock::now();
    // A refusal with a field-equipment line counts as 3; any other result is kept as it is.
    const int outcome = result == QOR_REFUSED && HasLine(lines, "Problem with Field Equipment") ? 3 : result;
    if (!driver_.Verbose() && outcome != station.outcome) driver_.Print(lines);
    station.outcome = outcome;
    const auto wall = std::chrono::system_clock::now();
    gateway_.CountPoll(config_.id, result);
    station.polledSinceOpen = true;

    if (result == QOR_DONE) {
        backoff_ = kFirstBackoff;
        station.failures = 0;
        station.failedLast = false;
        if (station.offline) LogLine("port " + config_.id + ": station " + TwoDigits(station.number) + " answers again");
        station.offline = false;
        gateway_.SetStation(config_.id, station.number, "online");
        StationBytes bytes{};
        // Only the low byte of each of the first count elements: with count 4, groups 4 to 15 stay
        // zero.
        for (int i = 0; i < station.count && i < 16; ++i) bytes[i] = static_cast<uint8_t>(buffer[i] & 0xFF);
        station.groups = bytes;
        gateway_.SetStationImage(config_.id, station.number, bytes, now);
        for (const GateConfig *gate : station.gates) {
            Derived derived = Derive(gate->location, bytes);
            if (derived.fault == DeriveFault::None)
                gateway_.SetGateGood(*gate, derived.values, wall, now);
            else
                gateway_.SetGateBad(*gate, "invalid_data");
        }
    } else if (result == QOR_REFUSED) {
        // A refusal is still an answer: the station stays online and failures and port backoff
        // restart, but its image is dropped and its gates are bad.
        gateway_.ForgetStationImage(config_.id, station.number);
        backoff_ = kFirstBackoff;
        station.failures = 0;
        station.failedLast = false;
        station.offline = false;
        const bool fieldFault = outcome == 3;
        gateway_.SetStation(config_.id, station.number, fieldFault ? "fault" : "online");
        for (const GateConfig *gate : station.gates) gateway_.SetGateBad(*gate, fieldFault ? "field_fault" : "rejected");
    } else {
        gateway_.ForgetStationImage(config_.id, station.number);
        station.failedLast = true;
        // One silent poll only marks the gates; the second in a row makes the station offline,
        // logged once.
        if (++station.failures >= 2 && !station.offline) {
            station.offline = true;
            LogLine("port " + config_.id + ": station " + TwoDigits(station.number) + " does not answer; probing it every " +
                    std::to_string(std::max(config_.probeMs, station.periodMs)) + " ms");
        }
        if (station.offline) gateway_.SetStation(config_.id, station.number, "offline");
        for (const GateConfig *gate : station.gates) gateway_.SetGateBad(*gate, "no_reply");
    }
    // Offline stations are probed less often: probeMs 10000 with a period of 1000 polls every 10
    // s.
    const int period = station.offline ? std::max(config_.probeMs, station.periodMs) : station.periodMs;
    station.next = started + milliseconds(period);

    // Only silence can lose the port: the device has gone, or every station has been polled since
    // the open and its latest poll failed, so a station not yet polled holds this off.
    if (result == QOR_FAILED) {
        if (DeviceGone()) {
            PortLost("the device has gone");
        } else if (std::all_of(stations_.begin(), stations_.end(),
                               [](const Station &s) { return s.polledSinceOpen && s.failedLast; })) {
            PortLost("no station answers");
        }
    }
    return result;
}

// Answers an MQTT write with a JSON result published for the gate; job.id goes into it as it
// stands.
void PortWorker::Write(const WriteJob &job) {
    const GateConfig &gate = *job.gate;
    auto answer = [&](int result, const std::string &rest) {
        gateway_.PublishResult(gate, "{\"id\":" + job.id + ",\"result\":" + std::to_string(result) + "," + rest + "}");
    };
    if (!open_) {
        answer(QOR_FAILED, "\"error\":\"port_lost\"");
        return;
    }
    const bool block = gate.location.kind == GateKind::Block;
    std::vector<int16_t> buffer(18, 0);
    if (block) {
        for (size_t i = 0; i < job.values.size() && i < 16; ++i) buffer[i] = static_cast<int16_t>(job.values[i]);
    } else {
        buffer[1] = static_cast<int16_t>(job.values.at(0));
    }
    GateRecord record{};
    record.text = gate.text.c_str();
    std::memcpy(record.words, gate.words, sizeof record.words);
    record.elementCount = block ? gate.location.count : 1;
    record.values = buffer.data();
    const int32_t result = driver_.Call(block ? QOR_OP_BLOCK_WRITE : QOR_OP_SINGLE_WRITE, context_.data(), &record);
    if (result != QOR_DONE) {
        LogLine("port " + config_.id + ": write of gate " + gate.name + " " +
                (result == QOR_REFUSED ? "rejected" : "not answered"));
        answer(result, result == QOR_REFUSED ? "\"error\":\"rejected\"" : "\"error\":\"no_reply\"");
        return;
    }
    // The new value read back at once, and published with the others.
    gateway_.ForgetStationImage(config_.id, gate.location.station);
    Station *station = StationOf(gate.location.station);
    std::optional<std::vector<int>> value;
    if (station != nullptr && Poll(*station) == QOR_DONE) value = gateway_.GoodValue(gate);
    answer(QOR_DONE, "\"value\":" + (value ? FormatValue(gate.location.kind, *value) : std::string("null")));
}

// When closed, the time of the next open; else the earliest station time, at most an hour ahead
// when there are no stations.
Clock::time_point PortWorker::NextDue() const {
    if (!open_) return nextOpen_;
    Clock::time_point next = Clock::now() + std::chrono::hours(1);
    for (const Station &station : stations_) next = std::min(next, station.next);
    return next;
}

// Polls each due station in order; jobs queued meanwhile run before each station's turn, and a
// port lost in a job or poll ends the sweep. Its length in ms is reported only when something was
// polled.
void PortWorker::Sweep() {
    const auto start = Clock::now();
    bool polled = false;
    for (Station &station : stations_) {
        if (!open_) break;
        // Writes go ahead of the polls still to come.
        while (true) {
            Job job;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // After a stop the rest of the queue is left for Run to answer.
                if (writes_.empty() || stop_) break;
                job = std::move(writes_.front());
                writes_.pop_front();
            }
            RunJob(job);
        }
        if (!open_) break;
        if (station.next > Clock::now()) continue;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_) return;
        }
        Poll(station);
        polled = true;
    }
    if (polled)
        gateway_.SetSweep(config_.id, static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()));
}

void PortWorker::Run() {
    Driver::SetThreadLabel(config_.id);
    open_ = Open(false);
    if (open_) {
        gateway_.SetPort(config_.id, "open");
    } else {
        // A failed first open goes the way of a loss: stations offline, gates bad, a reopen
        // scheduled.
        PortLost("cannot be opened");
    }
    while (true) {
        Job job;
        bool haveJob = false;
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (stop_) break;
            // Jobs are taken even while the port is closed; Write answers them with port_lost and
            // Carry with an empty outcome.
            if (!writes_.empty()) {
                job = std::move(writes_.front());
                writes_.pop_front();
                haveJob = true;
            }
        }
        // One job per round, so stop is checked between jobs.
        if (haveJob) {
            RunJob(job);
            continue;
        }
        const auto now = Clock::now();
        if (!open_) {
            if (now >= nextOpen_) {
                if (Open(true)) {
                    open_ = true;
                    LogLine("port " + config_.id + " open again (" + openName_ + ")");
                    gateway_.SetPort(config_.id, "open");
                    for (Station &station : stations_) {
                        if (station.resumeAtOnce) station.next = now;
                    }
                } else {
                    // Each failed reopen doubles the wait, up to 5 s.
                    nextOpen_ = now + backoff_;
                    backoff_ = std::min(backoff_ * 2, kLastBackoff);
                }
                continue;
            }
        } else if (NextDue() <= now) {
            Sweep();
            continue;
        }
        std::unique_lock<std::mutex> guard(lock_);
        // Sleeps until the next poll or reopen, a new job or a stop; NextDue is read once, as the
        // wait begins.
        wake_.wait_until(guard, NextDue(), [this] { return stop_ || !writes_.empty(); });
    }
    // Writes still queued get their answer.
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(writes_);
    }
    for (Job &job : left) {
        // Bus jobs get an empty outcome, MQTT writes result 2 with error "stopped".
        if (job.bus)
            job.bus->outcome.set_value(BusOutcome{});
        else
            gateway_.PublishResult(*job.write.gate, "{\"id\":" + job.write.id + ",\"result\":2,\"error\":\"stopped\"}");
    }
    // The port is closed only after every job has been answered.
    driver_.Call(QOR_OP_CLOSE_COM, context_.data(), nullptr);
    open_ = false;
    gateway_.SetPort(config_.id, "closed");
}

}  // namespace gateway
