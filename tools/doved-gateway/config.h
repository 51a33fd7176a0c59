// The gateway's configuration: a TOML file read into plain records, with
// every problem named by its line and key, so that --check and the start
// refuse what cannot work before anything is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/doved-gateway/derive.h"

namespace gateway {

struct GateConfig {
    std::string address;  // as written, e.g. "05EC" or "01AA:16"
    std::string text;     // the address text the driver is given, e.g. "01AA"
    std::string name;     // unique per gateway; its topic's last level
    int pollMs = 1000;
    bool writable = false;
    GateLocation location;
    uint32_t words[5] = {};  // as the driver's parser left them
    int line = 0;
};

struct PortConfig {
    std::string path;  // as written: "ttyUSB0", "/dev/ttyUSB0", "/dev/serial/by-id/..."
    std::string id;    // its topic's level: the key "id", by default the path's last part
    std::optional<int> baud, dataBits, parity, stopBits;  // driver's codes; unset: the driver's default
    int timeoutMs = 200;
    int pollMs = 1000;
    int probeMs = 10000;   // an offline station is polled at most this often
    int unitOffset = 0;    // a station's Modbus unit is its number plus this
    std::vector<GateConfig> gates;
    int line = 0;
};

struct MqttConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string username, password;
    std::string cafile, certfile, keyfile;
    int qos = 1;
    int keepalive = 30;
    bool homeassistant = false;
    std::string discoveryPrefix = "homeassistant";
    std::string topicPrefix;  // default "dupline/<name>"
    std::string clientId;     // default "doved-gateway-<name>"
    int republishS = 60;      // a gate's state goes out at least this often
};

// The Modbus TCP server, when [modbus] is given.
struct ModbusConfig {
    bool enabled = false;
    std::string host;  // as getaddrinfo takes it: "0.0.0.0", "127.0.0.1", "::"
    int port = 502;
};

struct Config {
    std::string name;
    MqttConfig mqtt;
    // Without [mqtt] a gateway that serves Modbus talks to no broker; one
    // without [modbus] always does.
    bool mqttEnabled = true;
    ModbusConfig modbus;
    std::vector<PortConfig> ports;
};

struct Problem {
    int line = 0;     // 0: the file as a whole
    std::string key;  // e.g. "port.gate.address"
    std::string message;
};

// Asks the driver's own parser about an address text: nullopt and the
// words when it takes it, otherwise the reason it refuses.
using AddressCheck = std::function<std::optional<std::string>(const std::string &text, GateKind kind, int count,
                                                              uint32_t words[5])>;

// Reads the configuration from text; every problem found goes to problems
// (which stays empty for a file that can work). check may be empty: the
// addresses are then checked for their syntax only.
Config ParseConfig(std::string_view text, const std::string &sourceName, const AddressCheck &check,
                   std::vector<Problem> *problems);

// "FILE:LINE: KEY: MESSAGE" (no line part for line 0).
std::string FormatProblem(const std::string &file, const Problem &problem);

// Whether a text can stand as one level of an MQTT topic.
bool TopicLevelOk(std::string_view text);

// The kind, the address text and the count that an address as written
// names ("01AA:16" is a block of 16; otherwise the suffix decides). nullopt
// with the reason for what is not even shaped like an address.
struct SplitAddress {
    std::string text;
    GateKind kind = GateKind::Byte;
    int count = 1;
};
std::optional<SplitAddress> SplitGateAddress(std::string_view address, std::string *error);

// "host:port" (an IPv6 host in brackets, "[::]:502") of [modbus] listen.
bool SplitListen(std::string_view text, std::string *host, int *port, std::string *error);

}  // namespace gateway
