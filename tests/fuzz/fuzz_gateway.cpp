// Fuzz target: the gateway's two parsers of outside input, the set-request
// payload (what any MQTT client may publish) and the configuration file.
//
// Input: the first byte picks the parser. For a set request its low bits
// pick the gate's kind and a block's count, the rest of the input is the
// payload; otherwise the rest is the configuration text.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tools/doved-gateway/config.h"
#include "tools/doved-gateway/set_request.h"

namespace {

using gateway::GateKind;

void SetPayload(uint8_t selector, std::string_view payload) {
    const GateKind kinds[] = {GateKind::Byte, GateKind::Bit, GateKind::Compound, GateKind::Block};
    const GateKind kind = kinds[(selector >> 1) & 3];
    const int count = 1 + ((selector >> 3) & 15);
    gateway::SetRequest request = gateway::ParseSetRequest(payload, kind, count);
    if (!request.ok) {
        FUZZ_CHECK(!request.error.empty() && request.values.empty(), "a refusal without its reason");
        return;
    }
    // What is accepted is what the gate can take.
    FUZZ_CHECK(kind != GateKind::Compound, "a compound gate accepted a value");
    FUZZ_CHECK(request.values.size() == (kind == GateKind::Block ? static_cast<size_t>(count) : 1u), "%zu values",
               request.values.size());
    for (int value : request.values)
        FUZZ_CHECK(value >= 0 && value <= (kind == GateKind::Bit ? 1 : 255), "value %d", value);
    FUZZ_CHECK(request.id == "null" || request.id.front() == '"' || request.id.front() == '-' ||
                   (request.id.front() >= '0' && request.id.front() <= '9'),
               "id %s", request.id.c_str());
}

void ConfigText(std::string_view text) {
    std::vector<gateway::Problem> problems;
    gateway::Config config = gateway::ParseConfig(text, "fuzz.toml", {}, &problems);
    for (const gateway::Problem &problem : problems) FUZZ_CHECK(problem.line >= 0, "line %d", problem.line);
    if (!problems.empty()) return;
    // A configuration without problems can be run as it stands.
    FUZZ_CHECK(gateway::TopicLevelOk(config.name), "name");
    FUZZ_CHECK(!config.ports.empty(), "no port");
    std::set<std::string> names, ids;
    std::set<int> units;
    if (config.modbus.enabled)
        FUZZ_CHECK(!config.modbus.host.empty() && config.modbus.port >= 1 && config.modbus.port <= 65535, "listen");
    for (const gateway::PortConfig &port : config.ports) {
        FUZZ_CHECK(!port.path.empty() && gateway::TopicLevelOk(port.id), "port %s", port.id.c_str());
        FUZZ_CHECK(ids.insert(port.id).second, "port id %s twice", port.id.c_str());
        FUZZ_CHECK(!port.gates.empty(), "port without gates");
        for (const gateway::GateConfig &gate : port.gates) {
            FUZZ_CHECK(gateway::TopicLevelOk(gate.name), "gate name");
            FUZZ_CHECK(names.insert(gate.name).second, "gate %s twice", gate.name.c_str());
            FUZZ_CHECK(!(gate.writable && gate.location.kind == GateKind::Compound), "writable compound");
            FUZZ_CHECK(gate.location.group >= 0 && gate.location.group < 16, "group %d", gate.location.group);
            FUZZ_CHECK(gate.location.count >= 1 && gate.location.count <= 16, "count %d", gate.location.count);
            FUZZ_CHECK(gate.pollMs >= 10, "poll %d", gate.pollMs);
        }
        // One station behind each Modbus unit (station 0 passes the
        // syntax alone; the driver's parser refuses it).
        std::set<int> stations;
        for (const gateway::GateConfig &gate : port.gates) stations.insert(gate.location.station);
        for (int station : stations) {
            if (!config.modbus.enabled) break;
            const int unit = station + port.unitOffset;
            FUZZ_CHECK(unit >= 0 && unit <= 255 && units.insert(unit).second, "unit %d", unit);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((data[0] & 1) == 0)
        SetPayload(data[0], rest);
    else
        ConfigText(rest);
    return 0;
}
