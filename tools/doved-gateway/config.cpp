/*
 * Turns the gateway's TOML text into a Config and collects every Problem it finds rather than
 * stopping at the first one. ParseConfig parses the text, reads the top-level name and the mqtt
 * and modbus tables, then reads each [[port]] through ReadPort and each [[port.gate]] through
 * ReadGate, and ends with a check of Modbus unit clashes. Every table is read through a Section,
 * which remembers the keys it was asked for so that Finish can report the others; Finish has to
 * run after all reads of that table. The names and portIds maps are shared by every port, so
 * duplicates are caught across the whole file.
 */
#include "tools/doved-gateway/config.h"

#include <toml++/toml.h>

#include <cctype>
#include <charconv>
#include <map>
#include <set>

namespace gateway {

namespace {

// Gives the line where the node begins in the source, and every Problem is placed on it.
int LineOf(const toml::node &node) { return static_cast<int>(node.source().begin.line); }

// One table of the file with the keys it may hold; every read records the
// problem it meets, and Finish names the keys nobody asked for.
class Section {
public:
    Section(const toml::table &table, std::string prefix, std::vector<Problem> *problems)
        : table_(table), prefix_(std::move(prefix)), problems_(problems) {}

    // Builds the dotted name used in messages: the prefix "port.gate" with the key "name" gives
    // "port.gate.name", while the top section has an empty prefix and uses the bare key.
    std::string Key(std::string_view key) const { return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key); }

    void Problem(int line, std::string_view key, std::string message) {
        problems_->push_back(gateway::Problem{line, Key(key), std::move(message)});
    }

    // Marks the key as known even when it is absent, so Finish will not report it; this makes
    // later Find calls that only fetch a line number harmless.
    const toml::node *Find(std::string_view key) {
        known_.insert(std::string(key));
        return table_.get(key);
    }

    // An absent key gives nullopt and no problem; a key of the wrong type records a problem and
    // also gives nullopt, so in both cases the caller keeps its default.
    std::optional<std::string> String(std::string_view key) {
        const toml::node *node = Find(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) {
            Problem(LineOf(*node), key, "must be a string");
            return std::nullopt;
        }
        return node->as_string()->get();
    }

    // Both bounds are inclusive: with low 1 and high 65535, a value of 0 is reported as "0 is not
    // 1 to 65535".
    std::optional<int64_t> Integer(std::string_view key, int64_t low, int64_t high) {
        const toml::node *node = Find(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_integer()) {
            Problem(LineOf(*node), key, "must be a whole number");
            return std::nullopt;
        }
        int64_t value = node->as_integer()->get();
        if (value < low || value > high) {
            Problem(LineOf(*node), key,
                    std::to_string(value) + " is not " + std::to_string(low) + " to " + std::to_string(high));
            return std::nullopt;
        }
        return value;
    }

    std::optional<bool> Boolean(std::string_view key) {
        const toml::node *node = Find(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_boolean()) {
            Problem(LineOf(*node), key, "must be true or false");
            return std::nullopt;
        }
        return node->as_boolean()->get();
    }

    int Line() const { return LineOf(table_); }

    // Reports each key of the table that no Find asked for, at that key's own line; a Find made
    // after this call does not take back a report.
    void Finish() {
        for (auto &&[key, node] : table_) {
            if (known_.count(std::string(key.str())) != 0) continue;
            problems_->push_back(gateway::Problem{static_cast<int>(key.source().begin.line), Key(key.str()),
                                                  "unknown key"});
        }
    }

private:
    const toml::table &table_;
    std::string prefix_;
    std::vector<gateway::Problem> *problems_;
    std::set<std::string> known_;
};

std::string Quoted(std::string_view text) {
    // Appended, not a literal + a temporary: GCC 12 at -O3 warns falsely
    // (-Wrestrict) inside std::string for the latter.
    std::string quoted = "\"";
    quoted.append(text);
    quoted += '"';
    return quoted;
}

// The tables of an array of tables; anything else is a problem.
std::vector<const toml::table *> TablesOf(Section &section, std::string_view key) {
    // A missing key gives an empty list and no problem; items that are not tables are reported one
    // by one and skipped, and the tables around them are still returned.
    std::vector<const toml::table *> tables;
    const toml::node *node = section.Find(key);
    if (node == nullptr) return tables;
    const toml::array *array = node->as_array();
    if (array == nullptr) {
        section.Problem(LineOf(*node), key, "must be an array of tables ([[" + section.Key(key) + "]])");
        return tables;
    }
    for (const toml::node &item : *array) {
        if (const toml::table *table = item.as_table())
            tables.push_back(table);
        else
            section.Problem(LineOf(item), key, "must hold tables ([[" + section.Key(key) + "]])");
    }
    return tables;
}

// Reads [mqtt] into config.mqtt, keeping each default whose key is absent or invalid; when [mqtt]
// is absent it receives an empty table, so only the defaults and cross-checks below apply.
void ReadMqtt(const toml::table &table, const std::string &name, Config &config, std::vector<Problem> *problems) {
    Section mqtt(table, "mqtt", problems);
    MqttConfig &m = config.mqtt;
    if (auto v = mqtt.String("host")) {
        if (v->empty())
            mqtt.Problem(mqtt.Line(), "host", "must not be empty");
        else
            m.host = *v;
    }
    if (auto v = mqtt.Integer("port", 1, 65535)) m.port = static_cast<int>(*v);
    if (auto v = mqtt.String("username")) m.username = *v;
    if (auto v = mqtt.String("password")) m.password = *v;
    if (auto v = mqtt.String("cafile")) m.cafile = *v;
    if (auto v = mqtt.String("certfile")) m.certfile = *v;
    if (auto v = mqtt.String("keyfile")) m.keyfile = *v;
    if (auto v = mqtt.Integer("qos", 0, 2)) m.qos = static_cast<int>(*v);
    if (auto v = mqtt.Integer("keepalive", 5, 3600)) m.keepalive = static_cast<int>(*v);
    if (auto v = mqtt.Boolean("homeassistant")) m.homeassistant = *v;
    if (auto v = mqtt.Integer("republish_s", 1, 86400)) m.republishS = static_cast<int>(*v);
    if (auto v = mqtt.String("discovery_prefix")) {
        // A discovery prefix may hold inner slashes but no wildcard and no trailing slash:
        // "homeassistant" passes, while "ha/" and "ha/#" are refused.
        if (v->empty() || v->find_first_of("+#") != std::string::npos || v->back() == '/')
            mqtt.Problem(mqtt.Line(), "discovery_prefix", Quoted(*v) + " is not a topic prefix");
        else
            m.discoveryPrefix = *v;
    }
    if (auto v = mqtt.String("topic_prefix")) {
        // Unlike discovery_prefix, a topic prefix also may not start with a slash.
        if (v->empty() || v->find_first_of("+#") != std::string::npos || v->back() == '/' || v->front() == '/')
            mqtt.Problem(mqtt.Line(), "topic_prefix", Quoted(*v) + " is not a topic prefix (no + or #, no / at either end)");
        else
            m.topicPrefix = *v;
    }
    if (auto v = mqtt.String("client_id")) m.clientId = *v;
    // When exactly one of the pair is set, the problem is reported under the key that is set.
    if ((!m.certfile.empty()) != (!m.keyfile.empty()))
        mqtt.Problem(mqtt.Line(), m.certfile.empty() ? "keyfile" : "certfile", "certfile and keyfile go together");
    if (!m.certfile.empty() && m.cafile.empty())
        mqtt.Problem(mqtt.Line(), "cafile", "a client certificate needs cafile for TLS");
    mqtt.Finish();
    // These defaults are filled in after Finish, from the gateway name: with name "plant" and no
    // overrides, the prefix is "dupline/plant" and the client id is "doved-gateway-plant".
    if (m.topicPrefix.empty()) m.topicPrefix = "dupline/" + name;
    if (m.clientId.empty()) m.clientId = "doved-gateway-" + name;
}

// Maps parity names to the numbers stored in PortConfig::parity; ReadPort lowercases the value
// first, so "Even" gives 2.
const std::map<std::string, int> kParity = {{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};

// The driver's port name field holds 11 characters; a bare name (no /)
// is a device under /dev.
void CheckPortPath(Section &section, const PortConfig &port) {
    // The path must not be empty, which ReadPort checks before calling this. A path that starts
    // with / has no length limit; the bare name "ttyUSB0" passes, while a 12-character bare name
    // is reported.
    if (port.path.front() != '/' && port.path.size() > 11)
        section.Problem(port.line, "name", Quoted(port.path) + " is longer than the driver's 11 characters");
}

// Reads one [[port.gate]] and appends the gate to port.gates only if its address, name and
// writability raised no problem; an unknown or mistyped optional key only leaves that setting at
// its default.
void ReadGate(const toml::table &table, PortConfig &port, const AddressCheck &check,
              std::map<std::string, int> &names, std::vector<Problem> *problems) {
    Section section(table, "port.gate", problems);
    GateConfig gate;
    gate.line = section.Line();
    // A gate without poll_ms inherits its port's value, so the port's own poll_ms has to be read
    // before its gates.
    gate.pollMs = port.pollMs;
    std::optional<std::string> address = section.String("address");
    std::optional<std::string> name = section.String("name");
    if (auto v = section.Integer("poll_ms", 10, 86400000)) gate.pollMs = static_cast<int>(*v);
    if (auto v = section.Boolean("writable")) gate.writable = *v;
    section.Finish();
    if (!address) {
        // A present address that is not a string has already been reported by String, so only a
        // key that is truly absent is reported as missing.
        if (section.Find("address") == nullptr) section.Problem(gate.line, "address", "missing");
        return;
    }
    gate.address = *address;
    int addressLine = LineOf(*section.Find("address"));
    std::string error;
    std::optional<SplitAddress> split = SplitGateAddress(gate.address, &error);
    bool good = true;
    if (!split) {
        section.Problem(addressLine, "address", Quoted(gate.address) + ": " + error);
        good = false;
    } else {
        gate.text = split->text;
        gate.location.kind = split->kind;
        gate.location.count = split->count;
        // When a driver check is given, it judges the address text and fills gate.words itself;
        // without one, only the syntax from SplitGateAddress is relied on and the words are built
        // here.
        if (check) {
            if (std::optional<std::string> refusal = check(gate.text, split->kind, split->count, gate.words)) {
                section.Problem(addressLine, "address", Quoted(gate.address) + " refused by the driver: " + *refusal);
                good = false;
            }
        } else {
            // Syntax only: station digits, group letter and suffix.
            uint32_t station = static_cast<uint32_t>((gate.text[0] - '0') * 10 + (gate.text[1] - '0'));
            gate.words[0] = station;
            gate.words[2] = static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(gate.text[2])) - 'A');
            gate.words[3] = split->kind == GateKind::Bit ? static_cast<uint32_t>(7 - (gate.text[3] - '0')) : 255u;
        }
        // Both branches take the location from words; the group keeps the low four bits, and a
        // words[3] above 7 (not a bit gate) becomes bit 0.
        gate.location.station = static_cast<int>(gate.words[0]);
        gate.location.group = static_cast<int>(gate.words[2] & 15);
        gate.location.bit = gate.words[3] <= 7 ? static_cast<int>(gate.words[3]) : 0;
    }
    // A gate without a name is known by its address text, such as "05EC". That text must still be
    // a valid topic level and unique across all ports, because names is shared by every ReadPort
    // call.
    gate.name = name ? *name : gate.address;
    int nameLine = name ? LineOf(*section.Find("name")) : gate.line;
    if (!TopicLevelOk(gate.name)) {
        section.Problem(nameLine, "name", Quoted(gate.name) + " cannot be a topic level (empty, or holds / + # or a control character)");
        good = false;
    } else if (auto [it, inserted] = names.emplace(gate.name, nameLine); !inserted) {
        section.Problem(nameLine, "name",
                        Quoted(gate.name) + " is already the name of the gate on line " + std::to_string(it->second));
        good = false;
    }
    // This check runs only when everything else passed, so a compound gate gets at most this one
    // extra problem.
    if (good && gate.writable && gate.location.kind == GateKind::Compound) {
        section.Problem(LineOf(*section.Find("writable")), "writable", "a compound gate cannot be written");
        good = false;
    }
    if (good) port.gates.push_back(gate);
}

// Reads one [[port]]. The port is appended to config.ports whenever its name is non-empty, even if
// its id, path or gates have problems, so later ports are still checked against it.
void ReadPort(const toml::table &table, Config &config, const AddressCheck &check, std::map<std::string, int> &names,
              std::map<std::string, int> &portIds, std::vector<Problem> *problems) {
    Section section(table, "port", problems);
    PortConfig port;
    port.line = section.Line();
    std::optional<std::string> path = section.String("name");
    std::optional<std::string> id = section.String("id");
    if (auto v = section.Integer("baud", 1, 65535)) port.baud = static_cast<int>(*v);
    if (auto v = section.Integer("data_bits", 5, 8)) port.dataBits = static_cast<int>(*v);
    if (auto v = section.String("parity")) {
        std::string lower;
        for (char c : *v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto it = kParity.find(lower); it != kParity.end())
            port.parity = it->second;
        else
            section.Problem(LineOf(*section.Find("parity")), "parity", Quoted(*v) + " is not none, odd, even, mark or space");
    }
    // Accepts an integer or a float equal to 1, 1.5 or 2, stored as 0, 1 or 2; any other type
    // leaves value at -1 and is reported like a number out of range.
    if (const toml::node *node = section.Find("stop_bits")) {
        double value = -1;
        if (node->is_integer()) value = static_cast<double>(node->as_integer()->get());
        if (node->is_floating_point()) value = node->as_floating_point()->get();
        if (value == 1)
            port.stopBits = 0;
        else if (value == 1.5)
            port.stopBits = 1;
        else if (value == 2)
            port.stopBits = 2;
        else
            section.Problem(LineOf(*node), "stop_bits", "must be 1, 1.5 or 2");
    }
    if (auto v = section.Integer("timeout_ms", 10, 60000)) port.timeoutMs = static_cast<int>(*v);
    if (auto v = section.Integer("poll_ms", 10, 86400000)) port.pollMs = static_cast<int>(*v);
    if (auto v = section.Integer("probe_ms", 10, 86400000)) port.probeMs = static_cast<int>(*v);
    if (auto v = section.Integer("unit_offset", 0, 254)) port.unitOffset = static_cast<int>(*v);
    // The gate tables are collected before Finish so that "gate" counts as known, but they are
    // read only after the port's own settings, because gates inherit poll_ms.
    std::vector<const toml::table *> gates = TablesOf(section, "gate");
    section.Finish();

    if (!path || path->empty()) {
        // A name that is not a string was already reported by String; an empty string or an absent
        // key is reported here as missing.
        if (path || section.Find("name") == nullptr) section.Problem(port.line, "name", "missing");
        return;
    }
    port.path = *path;
    CheckPortPath(section, port);
    if (id) {
        port.id = *id;
    } else {
        // Without an id, the last part of the path is used: "/dev/ttyUSB0" gives "ttyUSB0". A path
        // ending in / gives an empty id, which TopicLevelOk refuses.
        size_t slash = port.path.find_last_of('/');
        port.id = slash == std::string::npos ? port.path : port.path.substr(slash + 1);
    }
    int idLine = id ? LineOf(*section.Find("id")) : port.line;
    if (!TopicLevelOk(port.id)) {
        section.Problem(idLine, "id", Quoted(port.id) + " cannot be a topic level; give the port an id");
    } else if (auto [it, inserted] = portIds.emplace(port.id, idLine); !inserted) {
        // When the id was taken from the path, the duplicate is reported under name, the key the
        // user actually wrote.
        section.Problem(idLine, id ? "id" : "name",
                        "port id " + Quoted(port.id) + " is already the port's on line " + std::to_string(it->second) +
                            "; give the port an id");
    }
    // The path is compared only with ports read earlier, and the duplicate is still appended
    // below, so each later copy is reported once for every earlier one.
    for (const PortConfig &other : config.ports) {
        if (other.path == port.path)
            section.Problem(port.line, "name", Quoted(port.path) + " is already the port on line " + std::to_string(other.line));
    }
    for (const toml::table *gate : gates) ReadGate(*gate, port, check, names, problems);
    if (gates.empty()) section.Problem(port.line, "gate", "a port without [[port.gate]] has nothing to poll");
    config.ports.push_back(std::move(port));
}

// Any [modbus] table turns Modbus on, even when listen is missing or bad; in that case host and
// port are left as they were.
void ReadModbus(const toml::table &table, Config &config, std::vector<Problem> *problems) {
    Section modbus(table, "modbus", problems);
    config.modbus.enabled = true;
    std::optional<std::string> listen = modbus.String("listen");
    modbus.Finish();
    if (!listen) {
        if (modbus.Find("listen") == nullptr) modbus.Problem(modbus.Line(), "listen", "missing: host:port to listen on");
        return;
    }
    const int line = LineOf(*modbus.Find("listen"));
    std::string error;
    if (!SplitListen(*listen, &config.modbus.host, &config.modbus.port, &error))
        modbus.Problem(line, "listen", Quoted(*listen) + ": " + error);
}

// Each station's unit (its number plus its port's offset) names one
// station of one port.
void CheckUnits(const Config &config, std::vector<Problem> *problems) {
    // owners maps each unit to the first port and station that claim it. Stations are deduplicated
    // per port first, so several gates on one station count once. With unit_offset 10, station 5
    // becomes unit 15 and clashes with station 15 of a port whose offset is 0.
    std::map<int, std::pair<const PortConfig *, int>> owners;
    for (const PortConfig &port : config.ports) {
        std::set<int> stations;
        for (const GateConfig &gate : port.gates) stations.insert(gate.location.station);
        for (int station : stations) {
            const int unit = station + port.unitOffset;
            // A unit above 255 is reported and not recorded, so it cannot also be reported as a
            // clash.
            if (unit > 255) {
                problems->push_back(Problem{port.line, "port.unit_offset",
                                            "station " + std::to_string(station) + " would be unit " + std::to_string(unit) +
                                                ", above 255"});
                continue;
            }
            auto [it, inserted] = owners.emplace(unit, std::make_pair(&port, station));
            if (!inserted)
                problems->push_back(Problem{port.line, "port.unit_offset",
                                            "station " + std::to_string(station) + " would be unit " + std::to_string(unit) +
                                                ", already station " + std::to_string(it->second.second) +
                                                " of the port on line " + std::to_string(it->second.first->line)});
        }
    }
}

}  // namespace

bool SplitListen(std::string_view text, std::string *host, int *port, std::string *error) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        *error = "is not host:port (e.g. 0.0.0.0:502)";
        return false;
    }
    std::string_view name = text.substr(0, colon), number = text.substr(colon + 1);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    int value = 0;
    // from_chars must consume the whole port, so "502x" and "+502" fail, and "65536" fails the
    // range check.
    auto [end, status] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (name.empty() || number.empty() || status != std::errc() || end != number.data() + number.size() || value < 1 ||
        value > 65535) {
        *error = "is not host:port with a port 1 to 65535 (e.g. 0.0.0.0:502)";
        return false;
    }
    *host = std::string(name);
    *port = value;
    return true;
}

// Refuses empty text, text longer than 128 bytes, the topic separator and wildcards / + #, control
// bytes below 0x20 and DEL; bytes above 0x7F pass.
bool TopicLevelOk(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// An optional ":count" makes the gate a Block of 1 to 16 gates and is split off before the rest is
// checked: "01AA:16" gives the text "01AA" and a count of 16.
std::optional<SplitAddress> SplitGateAddress(std::string_view address, std::string *error) {
    SplitAddress split;
    std::string_view text = address;
    size_t colon = address.find(':');
    if (colon != std::string_view::npos) {
        std::string_view count = address.substr(colon + 1);
        int value = 0;
        auto [end, status] = std::from_chars(count.data(), count.data() + count.size(), value);
        if (count.empty() || status != std::errc() || end != count.data() + count.size() || value < 1 || value > 16) {
            *error = "block count " + Quoted(count) + " is not 1 to 16 (write a block as 01AA:16)";
            return std::nullopt;
        }
        text = address.substr(0, colon);
        split.kind = GateKind::Block;
        split.count = value;
    }
    // Characters after the fourth are only limited in number here and are kept in text; only the
    // first four must be printable ASCII other than space.
    if (text.size() < 4 || text.size() > 8) {
        *error = "an address is 4 to 8 characters: station, group, suffix (e.g. 05EC)";
        return std::nullopt;
    }
    for (char c : text.substr(0, 4)) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
            *error = "an address starts with two station digits, a group letter and a suffix";
            return std::nullopt;
        }
    }
    const char tens = text[0], units = text[1];
    // Group letters and suffixes are matched without regard to case, so "05ec" reads as group E,
    // suffix C.
    const char group = static_cast<char>(std::toupper(static_cast<unsigned char>(text[2])));
    const char suffix = static_cast<char>(std::toupper(static_cast<unsigned char>(text[3])));
    if (tens < '0' || tens > '6' || units < '0' || units > '9' || group < 'A' || group > 'P') {
        *error = "an address starts with a station 01 to 63 and a group A to P";
        return std::nullopt;
    }
    // A block keeps its Block kind whatever its suffix; otherwise the fourth character picks Byte
    // (A), Compound (C) or Bit (0 to 7).
    if (split.kind != GateKind::Block) {
        if (suffix == 'A')
            split.kind = GateKind::Byte;
        else if (suffix == 'C')
            split.kind = GateKind::Compound;
        else if (suffix >= '0' && suffix <= '7')
            split.kind = GateKind::Bit;
        else {
            *error = "suffix " + Quoted(std::string_view(&text[3], 1)) + " is not 0 to 7, A or C";
            return std::nullopt;
        }
    }
    split.text = std::string(text);
    return split;
}

// A Config is returned in every case, so callers must judge success by problems; a TOML syntax
// error gives one problem with an empty key and a default Config.
Config ParseConfig(std::string_view text, const std::string &sourceName, const AddressCheck &check,
                   std::vector<Problem> *problems) {
    Config config;
    toml::table root;
    try {
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error &error) {
        problems->push_back(Problem{static_cast<int>(error.source().begin.line), "", std::string(error.description())});
        return config;
    }
    Section top(root, "", problems);
    if (auto v = top.String("name")) config.name = *v;
    if (config.name.empty() || !TopicLevelOk(config.name)) {
        const toml::node *node = top.Find("name");
        top.Problem(node ? LineOf(*node) : 1, "name",
                    node ? Quoted(config.name) + " cannot be a topic level" : "missing: the gateway's id");
    }
    // emptyTable lets ReadMqtt apply its defaults and cross-checks even when [mqtt] is absent or
    // is not a table.
    const toml::table emptyTable;
    const toml::node *mqttNode = top.Find("mqtt");
    if (mqttNode != nullptr && !mqttNode->is_table()) {
        top.Problem(LineOf(*mqttNode), "mqtt", "must be a table ([mqtt])");
        mqttNode = nullptr;
    }
    ReadMqtt(mqttNode ? *mqttNode->as_table() : emptyTable, config.name, config, problems);
    if (const toml::node *modbusNode = top.Find("modbus")) {
        if (modbusNode->is_table())
            ReadModbus(*modbusNode->as_table(), config, problems);
        else
            top.Problem(LineOf(*modbusNode), "modbus", "must be a table ([modbus])");
    }
    // MQTT is on when [mqtt] is present as a table, or when Modbus is not enabled, so a file with
    // only a [modbus] table runs Modbus alone.
    config.mqttEnabled = mqttNode != nullptr || !config.modbus.enabled;

    std::map<std::string, int> names, portIds;
    // Ports are read after top.Finish and in file order, so a duplicate id, path or gate name is
    // reported on the later entry.
    std::vector<const toml::table *> ports = TablesOf(top, "port");
    top.Finish();
    for (const toml::table *port : ports) ReadPort(*port, config, check, names, portIds, problems);
    if (ports.empty()) top.Problem(1, "port", "no [[port]]: nothing to poll");
    // Unit clashes matter only when Modbus is on.
    if (config.modbus.enabled) CheckUnits(config, problems);
    return config;
}

// Builds "file:line: key: message", leaving out the line when it is 0 or less and the key when it
// is empty; for example "gw.toml:12: port.baud: 0 is not 1 to 65535".
std::string FormatProblem(const std::string &file, const Problem &problem) {
    std::string line = file;
    if (problem.line > 0) line += ":" + std::to_string(problem.line);
    line += ": ";
    if (!problem.key.empty()) line += problem.key + ": ";
    return line + problem.message;
}

}  // namespace gateway
