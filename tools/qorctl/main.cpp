// qorctl: a command-line host of the DOVED driver. It loads libdoved.so,
// asks everything of it through QorMain, and shows what comes back.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doved_version.h"
#include "tools/qorctl/commands.h"
#include "tools/qorctl/driver.h"
#include "tools/qorctl/gates.h"
#include "tools/qorctl/port_name.h"
#include "tools/qorctl/trace_relay.h"
#include "tools/qorctl/wire_trace.h"

namespace {

using namespace qorctl;

// The floor of the default reply time-out for read, write and watch. LineTimeoutMs may raise it on
// a slow line but never lowers it.
constexpr long kDefaultTimeoutMs = 500;
// The lower floor used when scan is the subcommand.
constexpr long kScanTimeoutMs = 50;
// Beyond the line time of a request and the first reply character, what a
// station's turnaround and the host's scheduling may take.
constexpr double kLineMarginMs = 50.0;

// The platform's codes of the line settings, as the driver passes them on.
const std::map<std::string, int> kParityCodes = {{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
// Keys are strings so that "1.5" matches exactly. Code 1 is what CharacterMs reads as one and a
// half stop bits.
const std::map<std::string, int> kStopBitsCodes = {{"1", 0}, {"1.5", 1}, {"2", 2}};

// -1 marks an option that was not given, so MakePortOptions keeps the driver's default for it.
struct CommonOptions {
    std::string driverPath;
    std::string port;
    int baud = -1;
    int dataBits = -1;
    int parity = -1;
    int stopBits = -1;
    long timeoutMs = -1;
    bool verbose = false;
};

// CLI11 messages may span lines, so newlines become spaces and trailing spaces are dropped to give
// one line. The hint names the subcommand's help when a command is given, else the main help.
int UsageError(const std::string &message, const std::string &command = "") {
    std::string line = message;
    for (char &c : line) {
        if (c == '\n') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::string help = command.empty() ? "qorctl --help" : "qorctl " + command + " --help";
    std::fprintf(stderr, "qorctl: %s (see %s)\n", line.c_str(), help.c_str());
    return kExitUsage;
}

// An explicit path is the only one tried. Otherwise the first candidate that exists is loaded, and
// a failed load there ends the search without trying the next candidate.
std::unique_ptr<Driver> LoadDriver(const std::string &given, DriverLog &log) {
    std::string error;
    if (!given.empty()) {
        auto driver = Driver::Load(given, log, &error);
        if (!driver) std::fprintf(stderr, "qorctl: driver %s: %s\n", given.c_str(), error.c_str());
        return driver;
    }
    std::vector<std::string> candidates = DriverCandidates();
    for (const std::string &path : candidates) {
        if (access(path.c_str(), F_OK) != 0) continue;
        auto driver = Driver::Load(path, log, &error);
        if (!driver) std::fprintf(stderr, "qorctl: driver %s: %s\n", path.c_str(), error.c_str());
        return driver;
    }
    // The second candidate is named only when there is more than one, e.g. "beside qorctl nor in
    // <second path>".
    std::fprintf(stderr, "qorctl: libdoved.so not found beside qorctl%s%s; give it with --driver PATH\n",
                 candidates.size() > 1 ? " nor in " : "",
                 candidates.size() > 1 ? candidates[1].c_str() : "");
    return nullptr;
}

// The time one character takes on the line: start bit, data bits,
// parity bit, stop bits (code 1 is one and a half).
double CharacterMs(const LineSettings &line) {
    // Only the low byte of each field counts. Example: 8 data bits, no parity, stop code 0 gives 1
    // + 8 + 0 + 1 = 10 bits, which at 9600 baud is 1000 * 10 / 9600 ≈ 1.04 ms. A baud of 0 yields
    // 0 rather than dividing by zero.
    double bits = 1.0 + (line.dataBits & 0xFF) + ((line.parity & 0xFF) != 0 ? 1.0 : 0.0);
    bits += (line.stopBits & 0xFF) == 0 ? 1.0 : (line.stopBits & 0xFF) == 1 ? 1.5 : 2.0;
    return line.baud == 0 ? 0.0 : 1000.0 * bits / line.baud;
}

// A default time-out that fits the line: the driver waits for the first
// reply character from the moment the request has gone to the port, so the
// wait has to cover the request's 12 characters on the line and the first
// reply character, and a margin for the station; never below floorMs.
long LineTimeoutMs(const LineSettings &line, long floorMs) {
    // Thirteen characters are the request's 12 plus the first reply character.
    const double needed = 13.0 * CharacterMs(line) + kLineMarginMs;
    // Rounds up to whole 10 ms units. At 9600 8N1: 13 * 1.04 + 50 ≈ 63.5, so 70; with the 500
    // floor, 500. At 110 baud: 13 * 90.9 + 50 ≈ 1231.8, so 1240, above the floor.
    const long rounded = static_cast<long>(std::ceil(needed / 10.0)) * 10;
    return std::max(floorMs, rounded);
}

// The port and line settings: the driver's defaults, changed by the options.
PortOptions MakePortOptions(const CommonOptions &common, const QorInfo &info, long defaultTimeoutMs) {
    PortOptions port;
    port.name = common.port;
    port.line = info.defaultLine;
    // The --baud check limits it to 1..65535, so the uint16_t cast keeps the value.
    if (common.baud >= 0) port.line.baud = static_cast<uint16_t>(common.baud);
    if (common.dataBits >= 0) port.line.dataBits = static_cast<uint16_t>(common.dataBits);
    if (common.parity >= 0) port.line.parity = static_cast<uint16_t>(common.parity);
    if (common.stopBits >= 0) port.line.stopBits = static_cast<uint16_t>(common.stopBits);
    // An explicit --timeout is taken as it stands, without the line-time minimum.
    long ms = common.timeoutMs >= 0 ? common.timeoutMs : LineTimeoutMs(port.line, defaultTimeoutMs);
    // Milliseconds to the driver's 10 ms units, rounded to nearest, at least 1: 500 gives 50, 14
    // gives 1, 4 gives 0 and then 1. The largest allowed --timeout, 600000, gives 60000 units.
    port.replyTimeoutUnits = static_cast<int32_t>(std::max(1L, (ms + 5) / 10));
    return port;
}

// Stops at the first argument SplitGateArgument rejects, leaving its message in error. withValues
// accepts the GATE=VALUE form, which only write passes.
std::optional<std::vector<GateArgument>> SplitAll(const std::vector<std::string> &arguments, bool withValues,
                                                  std::string *error) {
    std::vector<GateArgument> gates;
    for (const std::string &argument : arguments) {
        std::optional<GateArgument> gate = SplitGateArgument(argument, withValues, error);
        if (!gate) return std::nullopt;
        gates.push_back(*gate);
    }
    return gates;
}

}  // namespace

// Parses the command line, checks everything that needs no driver, resolves the port, then loads
// the driver and hands off to one Run function per subcommand.
int main(int argc, char **argv) {
    CLI::App app{"qorctl: command-line host of the DOVED driver (DUPLINE fieldbus over OPTOLINK)"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "qorctl (DOVED) " DOVED_VERSION);
    // fallthrough lets main options such as --port follow the subcommand name.
    app.fallthrough();
    app.footer(
        "Exit status: 0 every operation returned 0; 1 some were refused or rejected; 2 some failed\n"
        "(no reply, port will not open, driver not loaded); 64 usage error.");

    CommonOptions common;
    app.add_option("--driver", common.driverPath, "libdoved.so to load (default: beside qorctl, or the installed one)");
    // With no --port, the QORCTL_PORT environment variable is read.
    app.add_option("--port", common.port,
                   "serial port: NUL, a name under /dev/ (e.g. ttyUSB0) or any path to the device "
                   "(e.g. /dev/serial/by-id/...)")
        ->envname("QORCTL_PORT");
    app.add_option("--baud", common.baud, "bits per second (default: the driver's, 9600)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--data-bits", common.dataBits, "data bits per character (default: the driver's)")
        ->check(CLI::Range(5, 8));
    // Parity and stop bits arrive as names and are turned into the platform's codes after parsing.
    std::string parity, stopBits;
    app.add_option("--parity", parity, "none, odd, even, mark or space (default: the driver's)")
        ->check(CLI::IsMember(kParityCodes, CLI::ignore_case));
    app.add_option("--stop-bits", stopBits, "1, 1.5 or 2, passed as the codes 0, 1, 2 (default: the driver's)")
        ->check(CLI::IsMember(kStopBitsCodes));
    app.add_option("--timeout", common.timeoutMs,
                   "reply time-out in ms, rounded to the driver's 10 ms units (default 500, scan 50; "
                   "at least the line time of a request plus 50 ms at the chosen rate)")
        ->check(CLI::Range(1L, 600000L));
    app.add_flag("-v,--verbose", common.verbose, "also show the driver's diagnostic lines (level 8)");

    CLI::App *info = app.add_subcommand("info", "the driver's information record and banner (needs no port)");

    std::vector<std::string> parseArgs;
    std::string parseType;
    int32_t parseBlock = -1;
    CLI::App *parse = app.add_subcommand("parse", "what the driver's parsers make of each address (needs no port)");
    parse->add_option("ADDRESS", parseArgs, "gate addresses, e.g. 12C3 05EC 01AA; a block as 01AA:16")->required();
    parse->add_option("--type", parseType, "data type: byte, bit or compound (default: from the suffix)")
        ->check(CLI::IsMember({"byte", "bit", "compound"}));
    parse->add_option("--block", parseBlock, "parse as blocks of N groups with the block parser")
        ->check(CLI::Range(0, 1000000));

    std::vector<std::string> readArgs;
    bool readJson = false;
    CLI::App *read = app.add_subcommand("read", "read gates: 01AA byte, 01A3 bit, 05EC compound, 01AA:16 block");
    read->add_option("GATE", readArgs, "gates to read")->required();
    read->add_flag("--json", readJson, "one JSON object per gate instead of the table");

    std::vector<std::string> writeArgs;
    bool writeJson = false;
    CLI::App *write = app.add_subcommand("write", "write gates: 01AA=17, 01A3=1, a block as 01AA:3=1,2,3");
    write->add_option("GATE=VALUE", writeArgs, "gates and their values")->required();
    write->add_flag("--json", writeJson, "one JSON object per gate instead of the table");

    CLI::App *scan = app.add_subcommand(
        "scan", "poll stations 1 to 63 once and list those that answer: groups A to P in hex, and in bits "
                "from the most significant (suffix 0) to the least (suffix 7)");

    std::vector<std::string> watchArgs;
    WatchOptions watchOptions;
    CLI::App *watch = app.add_subcommand("watch", "poll gates in a loop and show values and counts until Ctrl-C");
    watch->add_option("GATE", watchArgs, "gates to watch")->required();
    watch->add_option("--interval", watchOptions.intervalMs, "ms from the start of one cycle to the next (default 1000)")
        ->check(CLI::Range(0L, 86400000L));
    watch->add_option("--count", watchOptions.count, "stop after N cycles")->check(CLI::Range(1L, 1000000000L));

    for (CLI::App *sub : {info, parse, read, write, scan, watch})
        sub->footer("Port, line and driver options: see qorctl --help.");

    // The wire trace: every frame on the port, on stderr or into a file.
    bool trace = false;
    std::string traceFile;
    // --trace-file alone also turns tracing on.
    app.add_flag("--trace", trace, "show every frame on the wire on stderr (qorctl relays the port)");
    app.add_option("--trace-file", traceFile, "write the wire trace to FILE instead of stderr");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Point to the help that lists the option at fault: the port and
        // line options are the main program's.
        std::string message = e.what();
        // The option at fault is taken as the text before the first colon of the message. When it
        // is a "--" option of the main program, the hint points to the main help; otherwise it
        // points to the parsed subcommand's help.
        std::string option = message.substr(0, message.find(':'));
        std::string command;
        for (CLI::App *sub : {info, parse, read, write, scan, watch}) {
            if (sub->parsed()) command = sub->get_name();
        }
        if (option.rfind("--", 0) == 0 && app.get_option_no_throw(option) != nullptr) command.clear();
        return UsageError(e.what(), command);
    }

    if (!parity.empty()) {
        for (char &c : parity) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The name was checked against these keys while parsing, so once lowered it is looked up
        // with at().
        common.parity = kParityCodes.at(parity);
    }
    if (!stopBits.empty()) common.stopBits = kStopBitsCodes.at(stopBits);

    // Everything that can be checked without the driver is checked first,
    // so a usage error never touches the port.
    std::string error;
    std::vector<GateArgument> gates;
    // At most one list applies. For scan and info it stays null and gates stays empty.
    const std::vector<std::string> *gateArgs = read->parsed()    ? &readArgs
                                               : write->parsed() ? &writeArgs
                                               : watch->parsed() ? &watchArgs
                                               : parse->parsed() ? &parseArgs
                                                                 : nullptr;
    if (gateArgs != nullptr) {
        auto split = SplitAll(*gateArgs, write->parsed(), &error);
        // The front of the parsed subcommands names the command whose help the error points to.
        if (!split) return UsageError(error, app.get_subcommands().front()->get_name());
        gates = *split;
    }
    // info and parse work without a port, so for them --port may be left out and tracing is not
    // set up.
    bool needsPort = read->parsed() || write->parsed() || scan->parsed() || watch->parsed();
    bool tracing = needsPort && (trace || !traceFile.empty());
    PortTarget target;
    if (needsPort) {
        // Through the trace's relay the driver gets a pseudo-terminal, so
        // the device's own name may be of any length.
        target = ResolvePort(common.port, !tracing);
        if (!target.error.empty()) return UsageError(target.error);
        // /dev/null carries no frames, so there is nothing to relay.
        if (tracing && target.given == "NUL") return UsageError("--trace needs a serial port, not NUL");
    }

    DriverLog log(common.verbose);
    std::unique_ptr<Driver> driver = LoadDriver(common.driverPath, log);
    if (!driver) return QOR_FAILED;

    if (info->parsed()) return RunInfo(*driver);
    if (parse->parsed()) {
        ParseOptions options;
        if (!parseType.empty())
            options.dataType = parseType == "bit" ? QOR_TYPE_BIT : parseType == "compound" ? QOR_TYPE_COMPOUND : QOR_TYPE_BYTE;
        options.blockCount = parseBlock;
        return RunParse(*driver, gates, options);
    }

    QorInfo qorInfo = driver->Info();
    // MakePortOptions fills in the given name first; it is then replaced by the resolved driver
    // name.
    PortOptions port = MakePortOptions(common, qorInfo, scan->parsed() ? kScanTimeoutMs : kDefaultTimeoutMs);
    port.target = target;
    port.name = target.driverName;

    // Owns the trace file only when one was opened, so stderr is never closed. Declared before
    // wireTrace and relay so that it is destroyed after them: the relay is torn down first, then
    // the trace that writes to this file.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> traceOut(nullptr, &std::fclose);
    std::unique_ptr<WireTrace> wireTrace;
    std::unique_ptr<TraceRelay> relay;
    if (tracing) {
        std::FILE *out = stderr;
        if (!traceFile.empty()) {
            traceOut.reset(std::fopen(traceFile.c_str(), "w"));
            if (!traceOut) {
                std::fprintf(stderr, "qorctl: trace file %s: %s\n", traceFile.c_str(), std::strerror(errno));
                return QOR_FAILED;
            }
            out = traceOut.get();
        }
        wireTrace = std::make_unique<WireTrace>(out);
        std::string relayError;
        // The relay opens the real device with the line settings, and the driver is pointed at its
        // pseudo-terminal through port.name.
        relay = TraceRelay::Start(target.device, port.line, *wireTrace, &relayError);
        if (!relay) {
            std::fprintf(stderr, "qorctl: port %s will not open: %s\n", DescribePort(target).c_str(),
                         relayError.c_str());
            return QOR_FAILED;
        }
        port.relay = relay.get();
        port.name = relay->DriverName();
    }
    if (read->parsed()) return RunRead(*driver, port, gates, readJson);
    if (write->parsed()) return RunWrite(*driver, port, gates, writeJson);
    if (scan->parsed()) return RunScan(*driver, port);
    // With the earlier returns, watch is the only subcommand left here.
    return RunWatch(*driver, port, gates, watchOptions);
}
