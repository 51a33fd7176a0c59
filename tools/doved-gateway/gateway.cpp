/*
 * Keeps the states of ports, stations and gates under one mutex, fed by the port workers through
 * the Set and Count calls, and sends them to the broker as retained JSON or text under the topic
 * prefix. Start creates the broker client, then one worker per port and the Modbus units from
 * their stations, starts the server before the broker and the workers last; Stop undoes this in
 * the other order. OnMessage turns a gate's set request into a write job for the worker of its
 * port, Tick on the main thread ages good values to stale and republishes, and the station image
 * cache gives the Modbus server recent group bytes.
 */
#include "tools/doved-gateway/gateway.h"

#include <ctime>

#include "tools/doved-gateway/json.h"
#include "tools/doved-gateway/modbus_server.h"
#include "tools/doved-gateway/port_worker.h"
#include "tools/doved-gateway/set_request.h"

namespace gateway {

namespace {

using Clock = std::chrono::steady_clock;

// How often a port's counters go out at most, besides its state changes.
constexpr std::chrono::seconds kPortInterval{2};

// Station 5 gives "05" for its topic level.
std::string TwoDigits(int number) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", number);
    return text;
}

}  // namespace

std::string FormatValue(GateKind kind, const std::vector<int> &value) {
    // A single gate shows only its first value, "null" when there is none; a block holding 1, 2, 3
    // gives "[1,2,3]", an empty one "[]".
    if (kind != GateKind::Block) return value.empty() ? "null" : std::to_string(value.front());
    std::string text = "[";
    for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += ",";
        text += std::to_string(value[i]);
    }
    return text + "]";
}

std::string IsoTime(WallTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Milliseconds split into whole seconds for gmtime_r and the rest as the fraction: 1234 ms
    // past the epoch gives 1970-01-01T00:00:01.234Z.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

Gateway::Gateway(const Config &config, Driver &driver)
    : config_(config), driver_(driver), prefix_(config.mqtt.topicPrefix) {
    for (const PortConfig &port : config_.ports) {
        // operator[] makes each port's default state, "closed", even for a port without gates.
        ports_[port.id];
        for (const GateConfig &gate : port.gates) {
            GateState &state = gates_[gate.name];
            // The state points into config_, which is a reference, so the Config given must
            // outlive the gateway.
            state.config = &gate;
            state.portId = port.id;
            // Only stations that hold a gate get an entry, and SetStation looks them up with at().
            stations_[port.id][gate.location.station].number = gate.location.station;
        }
    }
}

Gateway::~Gateway() { Stop(); }

bool Gateway::Start(std::string *error) {
    // The driver's info is asked once and handed to every worker.
    const QorInfo info = driver_.Info();
    if (config_.mqttEnabled) {
        MqttClient::Handlers handlers;
        handlers.connected = [this] { OnConnected(); };
        handlers.message = [this](const std::string &topic, const std::string &payload) { OnMessage(topic, payload); };
        mqtt_ = std::make_unique<MqttClient>(config_.mqtt, prefix_ + "/status", std::move(handlers));
    }
    std::map<int, ModbusUnit> units;
    for (const PortConfig &port : config_.ports) {
        workers_.push_back(std::make_unique<PortWorker>(port, driver_, *this, info, config_.modbus.enabled));
        for (const GateConfig &gate : port.gates) workerOfGate_[gate.name] = workers_.back().get();
        PortWorker &worker = *workers_.back();
        for (int station : worker.StationNumbers())
            units[station + port.unitOffset] = ModbusUnit{&worker, station, worker.StationPeriodMs(station)};
    }
    // The server listens before anything polls: an address in use ends the
    // start at once.
    if (config_.modbus.enabled) {
        modbus_ = std::make_unique<ModbusServer>(config_.modbus, std::move(units), *this, driver_.Verbose());
        // On a failure here no worker has started yet.
        if (!modbus_->Start(error)) return false;
    }
    if (mqtt_ && !mqtt_->Start(error)) return false;
    // Workers start only after the server and the broker client started without error.
    for (auto &worker : workers_) worker->Start();
    return true;
}

void Gateway::Stop() {
    // The server first: no client waits for a worker that has stopped.
    if (modbus_) {
        modbus_->Stop();
        modbus_.reset();
    }
    // A second Stop, as from the destructor after an explicit one, ends here: the server is gone
    // and workers_ was emptied, so no second offline message goes out.
    if (workers_.empty()) return;
    for (auto &worker : workers_) worker->RequestStop();
    for (auto &worker : workers_) worker->Join();
    // Every port is closed; EndQor ends the driver for all of them.
    workers_.front()->EndDriver();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // From here OnConnected, Tick and a discovery request publish nothing, so "offline" stays
        // the last status.
        stopping_ = true;
    }
    if (mqtt_) mqtt_->Finish(prefix_ + "/status", "offline", 2000);
    workers_.clear();
}

void Gateway::OnConnected() {
    // The lock is held across every subscribe and publish below, so no worker update interleaves
    // with the full republication.
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    mqtt_->Subscribe(prefix_ + "/gate/+/set");
    mqtt_->Publish(prefix_ + "/status", "online", true);
    if (config_.mqtt.homeassistant) {
        mqtt_->Subscribe(config_.mqtt.discoveryPrefix + "/status");
        PublishDiscovery();
    }
    // Everything again: a broker that restarted without its store, or a
    // subscriber that came late, gets the whole picture.
    const auto now = Clock::now();
    // Ports go out whatever their dirty flag and gates are forced even when unchanged; stations
    // and gates not yet polled are skipped.
    for (auto &[id, port] : ports_) PublishPort(id, port, now);
    for (auto &[id, stations] : stations_) {
        for (auto &[number, station] : stations) {
            if (!station.status.empty()) PublishStation(id, station);
        }
    }
    for (auto &[name, gate] : gates_) {
        if (!gate.quality.empty()) PublishGate(gate, now, true);
    }
}

void Gateway::OnMessage(const std::string &topic, const std::string &payload) {
    // Only "online" on the discovery status topic sends the discovery again; any other payload
    // there is dropped.
    if (config_.mqtt.homeassistant && topic == config_.mqtt.discoveryPrefix + "/status") {
        if (payload == "online") {
            std::lock_guard<std::mutex> guard(lock_);
            if (!stopping_) PublishDiscovery();
        }
        return;
    }
    const std::string head = prefix_ + "/gate/", tail = "/set";
    // The topic must be prefix/gate/NAME/set with a name of at least one character: for prefix
    // "dupline/a", "dupline/a/gate/lamp/set" names "lamp"; anything else is ignored without a
    // result.
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return;
    const std::string name = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    auto refuse = [&](const std::string &id, const std::string &why) {
        LogLine("gate " + name + ": bad set request: " + why);
        // The id is spliced in as it stands, so it must already be JSON text.
        PublishResult(name, "{\"id\":" + id + ",\"result\":1,\"error\":\"bad_request\",\"detail\":" + JsonString(why) + "}");
    };
    auto gateIt = gates_.find(name);  // the map's shape never changes after the start
    if (gateIt == gates_.end()) {
        // An unknown gate's payload is parsed only to echo its id in the refusal.
        SetRequest request = ParseSetRequest(payload, GateKind::Byte, 1);
        refuse(request.id, "no gate of this name");
        return;
    }
    const GateConfig &gate = *gateIt->second.config;
    SetRequest request = ParseSetRequest(payload, gate.location.kind, gate.location.count);
    // The read-only check comes first, so a read-only gate is refused as such even when the
    // payload is also malformed.
    if (!gate.writable) {
        refuse(request.id, "the gate is read-only");
        return;
    }
    if (!request.ok) {
        refuse(request.id, request.error);
        return;
    }
    WriteJob job;
    job.gate = &gate;
    job.values = request.values;
    job.id = request.id;
    // Every gate name has its worker here once Start has run; at() throws otherwise.
    workerOfGate_.at(name)->QueueWrite(std::move(job));
}

void Gateway::PublishResult(const GateConfig &gate, const std::string &payload) { PublishResult(gate.name, payload); }

void Gateway::PublishResult(const std::string &gateName, const std::string &payload) {
    std::lock_guard<std::mutex> guard(lock_);
    // Results are not retained; without a broker client they are dropped.
    if (mqtt_) mqtt_->Publish(prefix_ + "/gate/" + gateName + "/result", payload, false);
}

std::string Gateway::GatePayload(const GateState &gate) const {
    std::string payload = "{\"value\":";
    // The value is null before the first good read; a bad read keeps the last good value and its
    // read time beside quality "bad".
    payload += gate.value ? FormatValue(gate.config->location.kind, *gate.value) : "null";
    payload += ",\"quality\":\"" + gate.quality + "\"";
    if (gate.quality == "bad") payload += ",\"error\":\"" + gate.error + "\"";
    payload += ",\"time\":";
    payload += gate.value ? "\"" + IsoTime(gate.readAt) + "\"" : "null";
    return payload + "}";
}

void Gateway::PublishGate(GateState &gate, SteadyTime now, bool force) {
    if (!mqtt_ || gate.quality.empty()) return;
    // What counts as a change: the value, the quality, the error.
    std::string key = (gate.value ? FormatValue(gate.config->location.kind, *gate.value) : "null") + "|" +
                      gate.quality + "|" + gate.error;
    const bool due = now - gate.publishedAt >= std::chrono::seconds(config_.mqtt.republishS);
    if (!force && key == gate.published && !due) return;
    gate.published = key;
    gate.publishedAt = now;
    mqtt_->Publish(prefix_ + "/gate/" + gate.config->name, GatePayload(gate), true);
}

void Gateway::PublishPort(const std::string &portId, PortState &port, SteadyTime now) {
    if (!mqtt_) return;
    const PortCounters &c = port.counters;
    std::string payload = "{\"state\":\"" + port.state + "\",\"polls\":" + std::to_string(c.polls) +
                          ",\"good\":" + std::to_string(c.good) + ",\"no_reply\":" + std::to_string(c.noReply) +
                          ",\"rejected\":" + std::to_string(c.rejected) + ",\"sweep_ms\":" + std::to_string(c.sweepMs) +
                          "}";
    // Publishing clears dirty and restarts both of Tick's port intervals.
    port.publishedAt = now;
    port.dirty = false;
    mqtt_->Publish(prefix_ + "/port/" + portId, payload, true);
}

void Gateway::PublishStation(const std::string &portId, const StationState &station) {
    if (!mqtt_) return;
    mqtt_->Publish(prefix_ + "/station/" + portId + "/" + TwoDigits(station.number), station.status, true);
}

void Gateway::PublishDiscovery() {
    const std::string &dp = config_.mqtt.discoveryPrefix;
    for (const auto &[name, gate] : gates_) {
        const GateConfig &g = *gate.config;
        std::string component = "sensor";
        // A bit gate is a switch when writable, otherwise a binary sensor; every other kind is a
        // sensor, without a command topic even when writable.
        if (g.location.kind == GateKind::Bit) component = g.writable ? "switch" : "binary_sensor";
        const std::string uid = config_.name + "_" + g.name;
        std::string safeId;
        // Characters other than letters, digits, '_' and '-' become '_': gateway "gw" and gate
        // "hall lamp" give "gw_hall_lamp".
        for (char c : uid) safeId += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
        const std::string stateTopic = prefix_ + "/gate/" + g.name;
        const std::string stationTopic = prefix_ + "/station/" + gate.portId + "/" + TwoDigits(g.location.station);
        std::string payload = "{\"name\":" + JsonString(g.name) + ",\"unique_id\":" + JsonString(safeId) +
                              ",\"object_id\":" + JsonString(safeId) + ",\"state_topic\":" + JsonString(stateTopic);
        // A block's array is shown joined by commas, and as nothing when the value is null.
        if (g.location.kind == GateKind::Block)
            payload += ",\"value_template\":\"{{ value_json.value | join(',') if value_json.value is not none }}\"";
        else
            payload += ",\"value_template\":\"{{ value_json.value }}\"";
        if (g.location.kind == GateKind::Bit) payload += ",\"payload_on\":\"1\",\"payload_off\":\"0\"";
        if (component == "switch")
            payload += ",\"command_topic\":" + JsonString(stateTopic + "/set") + ",\"state_on\":\"1\",\"state_off\":\"0\"";
        // Mode "all": the entity is available only while both the gateway status and its station's
        // topic say online.
        payload += ",\"availability_mode\":\"all\",\"availability\":[{\"topic\":" + JsonString(prefix_ + "/status") +
                   "},{\"topic\":" + JsonString(stationTopic) +
                   ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"}]";
        payload += ",\"device\":{\"identifiers\":[" + JsonString("doved_" + config_.name) +
                   "],\"name\":" + JsonString("DUPLINE " + config_.name) + ",\"manufacturer\":\"DOVED\"}}";
        // PublishDiscovery takes no lock itself; both of its callers hold lock_ while it runs.
        mqtt_->Publish(dp + "/" + component + "/" + safeId + "/config", payload, true);
    }
}

void Gateway::Tick() {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    const auto now = Clock::now();
    for (auto &[name, gate] : gates_) {
        // Only a good value ages: with pollMs 1000 it turns stale 3 s after its last good read,
        // and the changed quality is published on this pass; a bad gate stays bad.
        if (gate.quality == "good" && now - gate.goodAt > 3 * std::chrono::milliseconds(gate.config->pollMs))
            gate.quality = "stale";
        PublishGate(gate, now, false);
    }
    for (auto &[id, port] : ports_) {
        // A dirty port goes out at most every two seconds; any port goes out again once republishS
        // seconds have passed.
        if ((port.dirty && now - port.publishedAt >= kPortInterval) ||
            now - port.publishedAt >= std::chrono::seconds(config_.mqtt.republishS))
            PublishPort(id, port, now);
    }
}

void Gateway::SetPort(const std::string &portId, const std::string &state) {
    std::lock_guard<std::mutex> guard(lock_);
    PortState &port = ports_.at(portId);
    // The same state again publishes nothing.
    if (port.state == state) return;
    port.state = state;
    PublishPort(portId, port, Clock::now());
}

// Result 0 counts as good, 1 as rejected, 2 as no reply; any other value only adds to polls.
void Gateway::CountPoll(const std::string &portId, int result) {
    std::lock_guard<std::mutex> guard(lock_);
    PortCounters &c = ports_.at(portId).counters;
    ++c.polls;
    if (result == 0) ++c.good;
    if (result == 1) ++c.rejected;
    if (result == 2) ++c.noReply;
    // Counters are only marked here; Tick publishes them, at most every kPortInterval.
    ports_.at(portId).dirty = true;
}

void Gateway::SetSweep(const std::string &portId, long ms) {
    std::lock_guard<std::mutex> guard(lock_);
    ports_.at(portId).counters.sweepMs = ms;
    ports_.at(portId).dirty = true;
}

void Gateway::SetStation(const std::string &portId, int station, const std::string &status) {
    std::lock_guard<std::mutex> guard(lock_);
    // The station must hold a gate, or at() throws std::out_of_range; an unchanged status is not
    // published again.
    StationState &state = stations_.at(portId).at(station);
    if (state.status == status) return;
    state.status = status;
    PublishStation(portId, state);
}

void Gateway::SetGateGood(const GateConfig &gate, std::vector<int> value, WallTime at, SteadyTime steadyAt) {
    std::lock_guard<std::mutex> guard(lock_);
    GateState &state = gates_.at(gate.name);
    state.value = std::move(value);
    state.quality = "good";
    state.error.clear();
    state.readAt = at;
    state.goodAt = steadyAt;
    // steadyAt is kept for the stale test, while the publication uses the present time for its
    // republish interval.
    PublishGate(state, Clock::now(), false);
}

void Gateway::SetGateBad(const GateConfig &gate, const std::string &error) {
    std::lock_guard<std::mutex> guard(lock_);
    GateState &state = gates_.at(gate.name);
    state.quality = "bad";
    // The last good value and its time stay, so the payload still shows them.
    state.error = error;
    PublishGate(state, Clock::now(), false);
}

std::optional<std::vector<int>> Gateway::GoodValue(const GateConfig &gate) {
    std::lock_guard<std::mutex> guard(lock_);
    const GateState &state = gates_.at(gate.name);
    // Stale and bad gates give nothing, as do gates never read.
    if (state.quality != "good") return std::nullopt;
    return state.value;
}

}  // namespace gateway

namespace gateway {

void Gateway::SetStationImage(const std::string &portId, int station, const StationBytes &groups, SteadyTime at) {
    std::lock_guard<std::mutex> guard(lock_);
    // Each poll replaces the image of that port and station.
    images_[{portId, station}] = StationImage{groups, at};
}

void Gateway::ForgetStationImage(const std::string &portId, int station) {
    std::lock_guard<std::mutex> guard(lock_);
    images_.erase({portId, station});
}

std::optional<StationBytes> Gateway::FreshStationImage(const std::string &portId, int station,
                                                       std::chrono::milliseconds maxAge) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = images_.find({portId, station});
    // An image exactly maxAge old already counts as too old: with 500 ms, one 500 ms old gives
    // nullopt.
    if (it == images_.end() || Clock::now() - it->second.at >= maxAge) return std::nullopt;
    return it->second.groups;
}

}  // namespace gateway
