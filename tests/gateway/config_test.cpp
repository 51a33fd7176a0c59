// The configuration: what a good file yields, and each problem named by
// its line and key, with the driver's own parsers judging the addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/doved-gateway/config.h"
#include "tools/doved-gateway/driver.h"
#include "tools/doved-gateway/set_request.h"

namespace {

using gateway::Config;
using gateway::GateKind;
using gateway::Problem;

// Each TEST_F gets a fresh fixture, so every test parses with its own driver; the file name passed
// here is the prefix FormatProblem puts on each reported line, as in "plant.toml:4: port.baud:
// ...".
class ConfigTest : public testing::Test {
protected:
    Config Parse(const std::string &text, std::vector<Problem> *problems) {
        return gateway::ParseConfig(text, "plant.toml", gateway::DriverAddressCheck(driver_), problems);
    }
    gateway::Driver driver_{&QorMain, false};
};

// The [mqtt] table sets no port or topic prefix, the first port sets poll_ms for its gates, the
// first gate overrides it, and the second port gives a by-id path with its own probe_ms, so one
// parse shows defaults, inheritance and overrides together.
const char kGood[] = R"(name = "plant1"
[mqtt]
host = "broker.local"
qos = 2
[[port]]
name = "ttyUSB0"
baud = 19200
parity = "Even"
stop_bits = 2
timeout_ms = 120
poll_ms = 500
[[port.gate]]
address = "05ec"
name = "boiler_temp"
poll_ms = 250
[[port.gate]]
address = "12C3"
writable = true
[[port.gate]]
address = "01AA:16"
writable = true
[[port]]
name = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"
probe_ms = 3000
[[port.gate]]
address = "63PA"
)";

TEST_F(ConfigTest, GoodFileGivesPortsGatesAndDefaults) {
    std::vector<Problem> problems;
    Config config = Parse(kGood, &problems);
    // ASSERT stops the test here, so the indexing below never runs on a config that came with
    // problems.
    ASSERT_THAT(problems, testing::IsEmpty());
    EXPECT_EQ(config.name, "plant1");
    EXPECT_EQ(config.mqtt.host, "broker.local");
    // 1883 and the prefix are defaults: kGood sets neither, and the prefix is built from the
    // gateway name "plant1".
    EXPECT_EQ(config.mqtt.port, 1883);
    EXPECT_EQ(config.mqtt.qos, 2);
    EXPECT_EQ(config.mqtt.topicPrefix, "dupline/plant1");
    ASSERT_EQ(config.ports.size(), 2u);
    const gateway::PortConfig &usb = config.ports[0];
    EXPECT_EQ(usb.id, "ttyUSB0");
    EXPECT_EQ(usb.baud, 19200);
    // The word "Even", capitalised in kGood, is stored as the number 2.
    EXPECT_EQ(usb.parity, 2);
    EXPECT_EQ(usb.stopBits, 2);
    EXPECT_EQ(usb.dataBits, std::nullopt);  // the driver's default
    EXPECT_EQ(usb.timeoutMs, 120);
    // 10000 is the default probe period, since this port sets no probe_ms.
    EXPECT_EQ(usb.probeMs, 10000);
    ASSERT_EQ(usb.gates.size(), 3u);
    const gateway::GateConfig &temp = usb.gates[0];
    EXPECT_EQ(temp.name, "boiler_temp");
    EXPECT_EQ(temp.pollMs, 250);
    // The lower-case "05ec" is accepted: station 05, group E (A counts as 0, so 4), suffix C for
    // compound.
    EXPECT_EQ(temp.location.kind, GateKind::Compound);
    EXPECT_EQ(temp.location.station, 5);
    EXPECT_EQ(temp.location.group, 4);
    EXPECT_EQ(temp.words[1], 67u);  // the driver's compound flag
    const gateway::GateConfig &bit = usb.gates[1];
    // A gate with no name key is named by its address text.
    EXPECT_EQ(bit.name, "12C3");
    // 500 comes from the port's poll_ms, since this gate sets none.
    EXPECT_EQ(bit.pollMs, 500);
    EXPECT_EQ(bit.location.kind, GateKind::Bit);
    EXPECT_EQ(bit.location.bit, 4);
    EXPECT_TRUE(bit.writable);
    const gateway::GateConfig &block = usb.gates[2];
    // The ":16" part is split off into location.count, leaving the bare address as text.
    EXPECT_EQ(block.text, "01AA");
    EXPECT_EQ(block.location.kind, GateKind::Block);
    EXPECT_EQ(block.location.count, 16);
    // The id of a path-named port is its last path component, while "ttyUSB0" is its own id.
    EXPECT_EQ(config.ports[1].id, "usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(config.ports[1].probeMs, 3000);
}

// A case passes when any one reported problem has this line, this key and a message containing
// this text.
struct BadCase {
    const char *what;
    std::string text;
    int line;
    const char *key;
    const char *message;  // a part of the message
};

std::string Port(const std::string &gates, const std::string &portKeys = "") {
    return "name = \"p\"\n[[port]]\nname = \"ttyS0\"\n" + portKeys + gates;
}

TEST_F(ConfigTest, EachProblemNamesItsLineAndKey) {
    const std::string gate = "[[port.gate]]\naddress = \"05EC\"\n";  // lines 4 and 5
    const BadCase cases[] = {
        {"TOML syntax", "name = \"p\"\n[[port]\n", 2, "", ""},
        {"unknown top-level key", "name = \"p\"\nnmae = 1\n[[port]]\nname = \"ttyS0\"\n" + gate, 2, "nmae", "unknown key"},
        {"unknown gate key", Port(gate + "adress = \"05EA\"\n"), 6, "port.gate.adress", "unknown key"},
        {"unknown mqtt key", "name = \"p\"\n[mqtt]\nhots = \"x\"\n" + std::string("[[port]]\nname = \"ttyS0\"\n") + gate,
         3, "mqtt.hots", "unknown key"},
        {"compound group refused by the driver", Port("[[port.gate]]\naddress = \"01DC\"\n"), 5, "port.gate.address",
         "DOVED: Illegal Group in Compound Gate 01DC"},
        {"station 0", Port("[[port.gate]]\naddress = \"00AA\"\n"), 5, "port.gate.address", "refused by the driver"},
        {"block not on group A", Port("[[port.gate]]\naddress = \"07CA:4\"\n"), 5, "port.gate.address",
         "DOVED: Illegal Block Starting Address. Gate=07CA"},
        {"block of 17", Port("[[port.gate]]\naddress = \"01AA:17\"\n"), 5, "port.gate.address", "1 to 16"},
        {"bad suffix", Port("[[port.gate]]\naddress = \"01AB\"\n"), 5, "port.gate.address", "suffix"},
        {"too long", Port("[[port.gate]]\naddress = \"01AA123456\"\n"), 5, "port.gate.address", "4 to 8"},
        {"duplicate name", Port(gate + "name = \"t\"\n[[port.gate]]\naddress = \"05AA\"\nname = \"t\"\n"), 9,
         "port.gate.name", "already the name of the gate on line 6"},
        {"address as default name, twice", Port(gate + gate), 6, "port.gate.name", "already"},
        {"compound writable", Port(gate + "writable = true\n"), 6, "port.gate.writable", "compound"},
        {"name that cannot be a topic", Port(gate + "name = \"a/b\"\n"), 6, "port.gate.name", "topic level"},
        {"wrong type", Port(gate, "poll_ms = \"fast\"\n"), 4, "port.poll_ms", "whole number"},
        {"out of range", Port(gate, "data_bits = 9\n"), 4, "port.data_bits", "5 to 8"},
        {"parity", Port(gate, "parity = \"weird\"\n"), 4, "port.parity", "none, odd"},
        {"stop bits", Port(gate, "stop_bits = 3\n"), 4, "port.stop_bits", "1, 1.5 or 2"},
        {"port name too long", "name = \"p\"\n[[port]]\nname = \"ttyUSB0123456\"\n" + gate, 2, "port.name", "11"},
        {"no gateway name", "[[port]]\nname = \"ttyS0\"\n[[port.gate]]\naddress = \"05EC\"\n", 1, "name", "missing"},
        {"port without gates", "name = \"p\"\n[[port]]\nname = \"ttyS0\"\n", 2, "port.gate", "nothing to poll"},
        {"same port twice", "name = \"p\"\n[[port]]\nname = \"ttyS0\"\n" + gate + "[[port]]\nname = \"ttyS0\"\nid = \"x\"\n" +
                                "[[port.gate]]\naddress = \"06EC\"\n",
         6, "port.name", "already the port on line 2"},
        {"qos", "name = \"p\"\n[mqtt]\nqos = 3\n[[port]]\nname = \"ttyS0\"\n" + gate, 3, "mqtt.qos", "0 to 2"},
        {"modbus without listen", "name = \"p\"\n[modbus]\n[[port]]\nname = \"ttyS0\"\n" + gate, 2, "modbus.listen",
         "missing"},
        {"modbus listen without a port", "name = \"p\"\n[modbus]\nlisten = \"0.0.0.0\"\n[[port]]\nname = \"ttyS0\"\n" + gate,
         3, "modbus.listen", "host:port"},
        {"modbus port 0", "name = \"p\"\n[modbus]\nlisten = \"0.0.0.0:0\"\n[[port]]\nname = \"ttyS0\"\n" + gate, 3,
         "modbus.listen", "1 to 65535"},
        {"modbus not a table", "name = \"p\"\nmodbus = 502\n[[port]]\nname = \"ttyS0\"\n" + gate, 2, "modbus", "[modbus]"},
        {"unit offset out of range", Port(gate, "unit_offset = 255\n"), 4, "port.unit_offset", "0 to 254"},
        {"unit above 255",
         "name = \"p\"\n[modbus]\nlisten = \"0.0.0.0:502\"\n[[port]]\nname = \"ttyS0\"\nunit_offset = 200\n"
         "[[port.gate]]\naddress = \"63EC\"\n",
         4, "port.unit_offset", "station 63 would be unit 263, above 255"},
        {"two stations, one unit",
         "name = \"p\"\n[modbus]\nlisten = \"[::]:502\"\n[[port]]\nname = \"ttyS0\"\n" + gate +
             "[[port]]\nname = \"ttyS1\"\nunit_offset = 1\n[[port.gate]]\naddress = \"04EC\"\n",
         8, "port.unit_offset", "station 4 would be unit 5, already station 5 of the port on line 4"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Problem> problems;
        Parse(c.text, &problems);
        // Asserted first because the failure message below reads problems.front().
        ASSERT_FALSE(problems.empty());
        // The match may be any problem, not only the first, since one mistake can raise several.
        bool found = false;
        for (const Problem &problem : problems) {
            found = found || (problem.line == c.line && problem.key == c.key &&
                              problem.message.find(c.message) != std::string::npos);
        }
        EXPECT_TRUE(found) << "first problem: " << gateway::FormatProblem("plant.toml", problems.front());
    }
}

// head goes between the gateway name and [[port]]; its port field is checked only when modbus is
// enabled.
TEST_F(ConfigTest, ModbusListenOffsetsAndWhetherMqttIsUsed) {
    struct Case {
        std::string head;  // before [[port]]
        bool mqtt, modbus;
        std::string host;
        int port;
    } cases[] = {
        {"", true, false, "", 502},
        {"[modbus]\nlisten = \"0.0.0.0:502\"\n", false, true, "0.0.0.0", 502},
        {"[mqtt]\n[modbus]\nlisten = \"[::]:1502\"\n", true, true, "::", 1502},
        {"[modbus]\nlisten = \"localhost:15020\"\n[mqtt]\nport = 1884\n", true, true, "localhost", 15020},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        std::vector<Problem> problems;
        // unit_offset 100 with station 63 gives unit 163, inside 255, so no case here raises a
        // problem.
        Config config = Parse("name = \"p\"\n" + c.head +
                                  "[[port]]\nname = \"ttyS0\"\nunit_offset = 100\n[[port.gate]]\naddress = \"63AA\"\n",
                              &problems);
        // The streamed message is evaluated only on failure, when problems is non-empty, so
        // front() is never read on an empty vector.
        ASSERT_TRUE(problems.empty()) << gateway::FormatProblem("plant.toml", problems.front());
        EXPECT_EQ(config.mqttEnabled, c.mqtt);
        EXPECT_EQ(config.modbus.enabled, c.modbus);
        if (c.modbus) {
            EXPECT_EQ(config.modbus.host, c.host);
            EXPECT_EQ(config.modbus.port, c.port);
        }
        EXPECT_EQ(config.ports.at(0).unitOffset, 100);
    }
}

TEST_F(ConfigTest, EveryProblemIsReportedNotOnlyTheFirst) {
    std::vector<Problem> problems;
    Parse(Port("[[port.gate]]\naddress = \"01DC\"\nflavour = 1\n[[port.gate]]\naddress = \"00AA\"\n", "baud = 0\n"),
          &problems);
    std::vector<std::string> lines;
    for (const Problem &problem : problems) lines.push_back(gateway::FormatProblem("plant.toml", problem));
    // UnorderedElementsAre checks for exactly these four problems in any order, so any further
    // problem would fail the test.
    EXPECT_THAT(lines, testing::UnorderedElementsAre("plant.toml:4: port.baud: 0 is not 1 to 65535",
                                                     "plant.toml:7: port.gate.flavour: unknown key",
                                                     testing::StartsWith("plant.toml:6: port.gate.address: \"01DC\""),
                                                     testing::StartsWith("plant.toml:9: port.gate.address: \"00AA\"")));
}

// kind and count describe the target gate; id is expected as JSON text, "null" when the payload
// gives none or one that is not a string or number.
struct SetCase {
    const char *payload;
    GateKind kind;
    int count;
    bool ok;
    std::vector<int> values;
    const char *id;
};

TEST(SetRequest, PayloadsGoodAndBad) {
    // Bare numbers and a {"value", "id"} object in either key order are accepted; true counts as 1
    // only for a Bit gate; a Block takes an array of exactly count entries. Fractions, exponents,
    // quoted numbers, extra keys and any Compound gate are refused, and an id is still echoed on
    // some refusals.
    const SetCase cases[] = {
        {"17", GateKind::Byte, 1, true, {17}, "null"},
        {" 255 \n", GateKind::Byte, 1, true, {255}, "null"},
        {"{\"value\": 1, \"id\": \"any\"}", GateKind::Bit, 1, true, {1}, "\"any\""},
        {"{\"id\": 42, \"value\": 0}", GateKind::Bit, 1, true, {0}, "42"},
        {"true", GateKind::Bit, 1, true, {1}, "null"},
        {"[1, 2, 3]", GateKind::Block, 3, true, {1, 2, 3}, "null"},
        {"{\"value\": [0, 255], \"id\": \"b\\u00e9\"}", GateKind::Block, 2, true, {0, 255}, "\"b\xc3\xa9\""},
        {"256", GateKind::Byte, 1, false, {}, "null"},
        {"-1", GateKind::Byte, 1, false, {}, "null"},
        {"1.5", GateKind::Byte, 1, false, {}, "null"},
        {"1e2", GateKind::Byte, 1, false, {}, "null"},
        {"2", GateKind::Bit, 1, false, {}, "null"},
        {"true", GateKind::Byte, 1, false, {}, "null"},
        {"", GateKind::Byte, 1, false, {}, "null"},
        {"on", GateKind::Bit, 1, false, {}, "null"},
        {"17 18", GateKind::Byte, 1, false, {}, "null"},
        {"\"17\"", GateKind::Byte, 1, false, {}, "null"},
        {"[1, 2]", GateKind::Block, 3, false, {}, "null"},
        {"[1, 2, 300]", GateKind::Block, 3, false, {}, "null"},
        {"5", GateKind::Block, 1, false, {}, "null"},
        {"[5]", GateKind::Byte, 1, false, {}, "null"},
        {"{\"id\": \"x\"}", GateKind::Byte, 1, false, {}, "\"x\""},
        {"{\"value\": 1, \"id\": \"x\", \"force\": true}", GateKind::Byte, 1, false, {}, "\"x\""},
        {"{\"value\": 1, \"id\": {\"a\": 1}}", GateKind::Byte, 1, false, {}, "null"},
        {"{\"value\": 1", GateKind::Byte, 1, false, {}, "null"},
        {"1", GateKind::Compound, 1, false, {}, "null"},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.payload);
        gateway::SetRequest request = gateway::ParseSetRequest(c.payload, c.kind, c.count);
        EXPECT_EQ(request.ok, c.ok) << request.error;
        EXPECT_EQ(request.values, c.values);
        EXPECT_EQ(request.id, c.id);
        // Every refusal must carry error text, which the EXPECT above prints on a mismatch.
        if (!c.ok) {
            EXPECT_FALSE(request.error.empty());
        }
    }
    // Nesting beyond the reader's depth is refused, not recursed into.
    EXPECT_FALSE(gateway::ParseSetRequest(std::string(100000, '[') + std::string(100000, ']'), GateKind::Block, 1).ok);
}

}  // namespace
