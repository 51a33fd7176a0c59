/*
 * Implements the qorctl subcommands info, parse, read, write, scan and watch on top of a loaded
 * driver. read, write, scan and watch open a PortSession with ColdStart, parse each gate address
 * through the driver's parser, read or write through ReadGate and WriteGate, and end the session
 * with EndQor; info and parse open no port. Every command folds the results of its calls into one
 * exit status by keeping the largest result code. Tables, JSON lines and plain lines go to stdout,
 * while the driver's log lines and the progress line go to stderr through DriverLog. watch shares
 * a SIGINT/SIGTERM flag with its pause helpers and adds detection and reopening of a lost port.
 */
#include "tools/qorctl/commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "tools/qorctl/cp437.h"
#include "tools/qorctl/output.h"
#include "tools/qorctl/trace_relay.h"

namespace qorctl {

namespace {

// Maps the parity code of GetQorInfo's line settings to a word; a code outside 0 to 4 shows as
// "?", and RunInfo prints the raw code beside it either way.
const char *ParityName(uint16_t code) {
    switch (code) {
    case 0: return "none";
    case 1: return "odd";
    case 2: return "even";
    case 3: return "mark";
    case 4: return "space";
    default: return "?";
    }
}

const char *StopBitsName(uint16_t code) {
    switch (code) {
    case 0: return "1";
    case 1: return "1.5";
    case 2: return "2";
    default: return "?";
    }
}

// Folds a call's result into a command's exit status by keeping the larger number, so the status
// relies on the driver's result codes growing from success to failure. Starting from 0, a status
// only grows: a negative result never raises it.
int Worse(int status, int32_t result) {
    return std::max(status, static_cast<int>(result));
}

// ColdStart, with a one-line error when the port will not open.
bool StartPort(PortSession &session, const PortOptions &port) {
    // Any result other than QOR_DONE counts as not opened. Start has already marked the session
    // started, so End or the destructor still sends EndQor.
    int32_t result = session.Start(port);
    if (result == QOR_DONE) return true;
    std::fprintf(stderr, "qorctl: port %s (%s) will not open\n", port.target.given.c_str(),
                 port.target.device.c_str());
    return false;
}

// The header above a table: the name as given and the device it led to,
// when they differ (a symlink such as /dev/serial/by-id/...).
void PrintPortHeader(const PortOptions &port) {
    std::string described = DescribePort(port.target);
    if (described != port.target.given) std::printf("port %s\n", described.c_str());
}

// Uses the data type the gate's kind implies, and parses as a block only an address written with a
// count, as 01AA:16; RunParse, unlike this, can force a block or a type from its options.
ParsedGate ParseForUse(Driver &driver, const GateArgument &gate) {
    bool block = gate.kind == GateKind::Block;
    return ParseGate(driver, gate, DataTypeOf(gate.kind), block);
}

// Groups are numbered from 0 for A, so 15 is P; 16 or more shows as "?".
std::string GroupLetter(uint32_t group) {
    return group < 16 ? std::string(1, static_cast<char>('A' + group)) : "?";
}

// Turns the parsed words back into words. A block of count 5 at station 1 reads "station 1, groups
// A to E", because the last letter is GroupLetter(min(5, 16) - 1) = E; counts above 16 stop at P.
std::string Meaning(const ParsedGate &gate) {
    const uint32_t *w = gate.words;
    std::string station = "station " + std::to_string(w[QOR_WORD_STATION]);
    if (gate.block) {
        int32_t count = gate.gate.count;
        if (count <= 0) return station + ", no groups";
        if (count == 1) return station + ", group A";
        return station + ", groups A to " + GroupLetter(static_cast<uint32_t>(std::min(count, 16) - 1));
    }
    std::string group = GroupLetter(w[QOR_WORD_GROUP]);
    // A compound gate spans the parsed group and the next one; at group P the next shows as "?".
    if (w[QOR_WORD_COMPOUND] == QOR_COMPOUND_FLAG)
        return station + ", groups " + group + " and " + GroupLetter(w[QOR_WORD_GROUP] + 1) + ", signed BCD";
    // A bit gate carries its bit number in its own word; QOR_NO_BIT there marks a whole-byte gate.
    if (w[QOR_WORD_BIT] != QOR_NO_BIT)
        return station + ", group " + group + ", bit " + std::to_string(w[QOR_WORD_BIT]);
    return station + ", group " + group;
}

// The block flag wins over the kind; an address whose suffix gave no kind shows as "?".
std::string KindOf(const ParsedGate &gate) {
    if (gate.block) return "block";
    if (gate.gate.kind != GateKind::Unknown) return KindName(gate.gate.kind);
    return "?";
}

// Widens the driver's 16-bit values to long, so read values go through the same GateJson path as
// the values given to a write.
std::vector<long> Widen(const std::vector<int16_t> &values) {
    return std::vector<long>(values.begin(), values.end());
}

// A cell such as "0 ok" on success; otherwise the code followed by the reason text.
std::string ResultCell(int32_t result, const std::string &reason) {
    std::string cell = std::to_string(result);
    if (result == QOR_DONE) return cell + " ok";
    return cell + " " + reason;
}

// One gate's line of --json: address, kind, count of a block, value or
// values (null when none was delivered), result, and the reason.
std::string GateJson(const ParsedGate &gate, const std::vector<long> *values, int32_t result,
                     const std::string &reason) {
    // Keys come out in the order they are added: address, kind, count for a block, values or
    // value, result, and error only when the result is not QOR_DONE.
    JsonObject object;
    object.String("address", gate.gate.address).String("kind", KindOf(gate));
    if (gate.block) {
        object.Number("count", gate.gate.count);
        if (values != nullptr)
            object.Numbers("values", *values);
        else
            object.Raw("values", "null");
    } else {
        // A single gate shows the first delivered value; a null pointer or an empty vector both
        // give null.
        if (values != nullptr && !values->empty())
            object.Number("value", values->front());
        else
            object.Raw("value", "null");
    }
    object.Number("result", result);
    if (result != QOR_DONE) object.String("error", reason);
    return object.Text();
}

// Two upper-case hex digits of the low byte; the mask turns a negative group such as -1 into FF.
std::string Hex(int value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// The low byte as eight digits, most significant bit first: 5 gives 00000101.
std::string Bits(int value) {
    std::string text;
    for (int bit = 7; bit >= 0; --bit) text += ((value >> bit) & 1) ? '1' : '0';
    return text;
}

// Set by OnInterrupt and polled by RunWatch's loops and PauseUnlessStopped; volatile sig_atomic_t
// is the type a signal handler may store to.
volatile std::sig_atomic_t stopRequested = 0;

void OnInterrupt(int) {
    stopRequested = 1;
}

// Ctrl-C ends the watch after the read in progress; a second one ends the
// program at once.
void CatchInterrupt() {
    // SA_RESETHAND puts back the default action after the first signal, which is what lets a
    // second Ctrl-C end the program. SA_RESTART restarts system calls the signal interrupts
    // instead of having them return EINTR.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    // SIGTERM gets the same handler, so a kill also ends the watch after the current read.
    sigaction(SIGTERM, &action, nullptr);
}

// Local wall-clock time with milliseconds, such as 14:03:07.042; to_time_t drops the fraction, so
// the milliseconds come from the epoch count modulo 1000.
std::string ClockTime(std::chrono::system_clock::time_point at) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// Waits for the time given unless Ctrl-C comes first; false when it came.
bool PauseUnlessStopped(std::chrono::milliseconds pause) {
    // Sleeps in steps of at most 50 ms, so a stop requested meanwhile is seen within about 50 ms;
    // returns true once the deadline passes without one.
    auto until = std::chrono::steady_clock::now() + pause;
    while (stopRequested == 0) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return false;
}

// One try to get a lost port back, on a context whose port CloseCom has
// closed. The name is resolved again: a by-id link may lead to another
// device now (a replugged adapter that came back as ttyUSB1).
bool TryReopen(Driver &driver, void *context, PortOptions &port) {
    // ResolvePort's second argument is true only when no relay stands between driver and device. A
    // resolve error or a missing node means the device is not back yet, and the caller tries again
    // after a longer pause.
    PortTarget now = ResolvePort(port.target.given, port.relay == nullptr);
    if (!now.error.empty() || !now.exists) return false;
    if (port.relay != nullptr) {
        // The driver's pseudo-terminal stays; the device behind it is opened anew.
        std::string error;
        if (!port.relay->Reopen(now.device, &error)) return false;
        port.target = now;
        return driver.Call(QOR_OP_REOPEN_COM, context, nullptr) == QOR_DONE;
    }
    // The target is updated before the reopen result is known, so the next DeviceGone check in
    // RunWatch looks at the new device even when this try fails.
    port.target = now;
    if (now.driverName != port.name) {
        // ReOpenCom opens the name the context holds, so the new one goes in
        // through ChangeQorParams (0 keeps the reply time-out and the line
        // settings). It opens the port but leaves a closed context inactive:
        // closed again here, ReOpenCom below makes it run.
        ChangeParams change{};
        // Copying at most size - 1 bytes into the zero-initialised record leaves its last byte as
        // the terminator; a longer name is cut short.
        std::strncpy(change.portName, now.driverName.c_str(), sizeof change.portName - 1);
        port.name = now.driverName;
        if (driver.Call(QOR_OP_CHANGE_QOR_PARAMS, context, &change) == QOR_DONE)
            driver.Call(QOR_OP_CLOSE_COM, context, nullptr);
    }
    return driver.Call(QOR_OP_REOPEN_COM, context, nullptr) == QOR_DONE;
}

}  // namespace

// Prints what GetQorInfo reports. A null short name or banner shows as empty text, and the banner
// is converted from code page 437 to UTF-8. No port is opened and the result is always 0.
int RunInfo(Driver &driver) {
    QorInfo info = driver.Info();
    const LineSettings &line = info.defaultLine;
    std::printf("driver        %s\n", driver.Path().c_str());
    std::printf("short name    %s\n", info.shortName != nullptr ? info.shortName : "");
    std::printf("context size  %d bytes\n", static_cast<int>(info.contextSize));
    std::printf("default line  %u baud, %u data bits, parity %s (code %u), %s stop bits (code %u)\n",
                line.baud, line.dataBits, ParityName(line.parity), line.parity, StopBitsName(line.stopBits),
                line.stopBits);
    std::printf("host numbers  %d, %d, %d\n", static_cast<int>(info.hostNumber1),
                static_cast<int>(info.hostNumber2), static_cast<int>(info.hostNumber3));
    std::printf("banner\n%s", Cp437ToUtf8(info.banner != nullptr ? info.banner : "").c_str());
    return 0;
}

// Runs only the driver's address parsers, with no port. A blockCount of 0 or more turns each
// single address into a block of that many groups, and a dataType of 0 or more replaces the type
// the kind implies, so the parser can be tried on any combination of type and address.
int RunParse(Driver &driver, const std::vector<GateArgument> &addresses, const ParseOptions &options) {
    int status = 0;
    Table table({"ADDRESS", "KIND", "RESULT", "WORDS", "MEANING"});
    // Taken by value, because a forced block rewrites the kind and count of this copy.
    for (GateArgument gate : addresses) {
        bool block = gate.kind == GateKind::Block;
        if (!block && options.blockCount >= 0) {
            block = true;
            gate.kind = GateKind::Block;
            gate.count = options.blockCount;
        }
        int32_t dataType = options.dataType >= 0 ? options.dataType : DataTypeOf(gate.kind);
        ParsedGate parsed = ParseGate(driver, gate, dataType, block);
        status = Worse(status, parsed.result);
        // A block is shown with its count, as 01AA:16, whether it was written so or forced by the
        // options.
        std::string name = block ? gate.address + ":" + std::to_string(gate.count) : gate.address;
        if (parsed.result == QOR_DONE) {
            std::string words;
            for (uint32_t word : parsed.words) {
                if (!words.empty()) words += ' ';
                words += std::to_string(word);
            }
            table.Add({name, KindOf(parsed), "0", words, Meaning(parsed)});
        } else {
            // A refusal shows the driver's own log line or ExplainRefusal's text instead of the
            // words.
            table.Add({name, KindOf(parsed), std::to_string(parsed.result), "refused: " + parsed.reason});
        }
    }
    table.Print(stdout);
    return status;
}

namespace {

enum class GateAction { kRead, kWrite };

// read and write: each gate parsed and, when accepted, read or written on
// one port session; a table row or a JSON object per gate. A read shows
// the values it delivered, a write the values it was given.
int RunGates(Driver &driver, const PortOptions &port, const std::vector<GateArgument> &gates, bool json,
             GateAction action) {
    // The context is sized from GetQorInfo's contextSize. A port that will not open ends the
    // command with QOR_FAILED before any gate is parsed.
    PortSession session(driver, driver.Info().contextSize);
    if (!StartPort(session, port)) return QOR_FAILED;
    if (!json) PrintPortHeader(port);
    int status = 0;
    Table table({"GATE", "KIND", "VALUE", "RESULT"});
    for (const GateArgument &gate : gates) {
        ParsedGate parsed = ParseForUse(driver, gate);
        int32_t result = parsed.result;
        // The reason starts as the parse refusal and is replaced by the outcome's only when
        // parsing succeeded. After a refusal the outcome stays default-constructed, so a read
        // shows "-" or null.
        std::string reason = "refused: " + parsed.reason;
        GateOutcome outcome;
        if (result == QOR_DONE) {
            outcome = action == GateAction::kRead ? ReadGate(driver, session.Context(), parsed)
                                                  : WriteGate(driver, session.Context(), parsed);
            result = outcome.result;
            reason = outcome.reason;
        }
        status = Worse(status, result);
        if (action == GateAction::kRead) {
            std::vector<long> values = Widen(outcome.values);
            if (json) {
                // JSON reads pass values only on success, so a failed read shows null instead of
                // an empty list.
                std::printf("%s\n", GateJson(parsed, result == QOR_DONE ? &values : nullptr, result, reason).c_str());
            } else {
                // Text output shows "-" for any read that did not succeed.
                std::string value = result == QOR_DONE ? FormatValues(outcome.values, parsed.block) : "-";
                table.Add({gate.given, KindOf(parsed), value, ResultCell(result, reason)});
            }
        } else if (json) {
            // A write echoes the values it was given, even when the write failed.
            std::printf("%s\n", GateJson(parsed, &gate.values, result, reason).c_str());
        } else {
            std::string value;
            for (long v : gate.values) {
                if (!value.empty()) value += ',';
                value += std::to_string(v);
            }
            table.Add({gate.given, KindOf(parsed), value, ResultCell(result, reason)});
        }
    }
    if (!json) table.Print(stdout);
    // EndQor's result is folded in too, so a failing close raises the status.
    status = Worse(status, session.End());
    return status;
}

}  // namespace

int RunRead(Driver &driver, const PortOptions &port, const std::vector<GateArgument> &gates, bool json) {
    return RunGates(driver, port, gates, json, GateAction::kRead);
}

int RunWrite(Driver &driver, const PortOptions &port, const std::vector<GateArgument> &gates, bool json) {
    return RunGates(driver, port, gates, json, GateAction::kWrite);
}

// Probes stations 1 to 63 by reading a 16-group byte block from group A of each, as 05AA:16. A
// station whose read gives QOR_FAILED is dropped without a word; refused parses and rejected
// replies are listed with their reason. The status is the worst kept result, or QOR_FAILED when no
// station answered at all.
int RunScan(Driver &driver, const PortOptions &port) {
    PortSession session(driver, driver.Info().contextSize);
    if (!StartPort(session, port)) return QOR_FAILED;
    PrintPortHeader(port);
    // The progress line is drawn only when stderr is a terminal, so redirected output carries no
    // carriage-return lines.
    bool progress = isatty(STDERR_FILENO) == 1;
    struct Answer {
        int station;
        int32_t result;
        std::vector<int16_t> groups;
        std::string reason;
    };
    std::vector<Answer> answers;
    int found = 0;
    for (int station = 1; station <= 63; ++station) {
        if (progress) {
            driver.Log().SetProgress("scanning station " + std::to_string(station) + " of 63, " +
                                     std::to_string(found) + " answered");
        }
        char address[8];
        // Station 5 gives "05AA"; eight bytes hold the two digits, AA and the terminator.
        std::snprintf(address, sizeof address, "%02dAA", station);
        GateArgument gate;
        gate.given = gate.address = address;
        gate.kind = GateKind::Block;
        gate.count = 16;
        // QOR_TYPE_BYTE is the type a block of whole bytes is parsed with.
        ParsedGate parsed = ParseGate(driver, gate, QOR_TYPE_BYTE, true);
        if (parsed.result != QOR_DONE) {
            answers.push_back({station, parsed.result, {}, "refused: " + parsed.reason});
            continue;
        }
        GateOutcome outcome = ReadGate(driver, session.Context(), parsed);
        // No reply: the station is left out of both the listing and the status.
        if (outcome.result == QOR_FAILED) continue;
        if (outcome.result == QOR_DONE) ++found;
        answers.push_back({station, outcome.result, outcome.values, outcome.reason});
    }
    if (progress) driver.Log().SetProgress("");

    int status = 0;
    std::string list;
    for (const Answer &answer : answers) {
        char station[4];
        std::snprintf(station, sizeof station, "%02d", answer.station);
        status = Worse(status, answer.result);
        if (answer.result != QOR_DONE) {
            std::printf("station %s  %s\n", station, answer.reason.c_str());
            continue;
        }
        // Collects the answering stations as "01 05 12" for the summary line.
        list += std::string(list.empty() ? "" : " ") + station;
        std::string hex, bits[2];
        for (size_t g = 0; g < answer.groups.size(); ++g) {
            if (g != 0) hex += ' ';
            hex += Hex(answer.groups[g]);
            std::string &half = bits[g / 8];
            // Each group is labelled by its letter, such as "C 00000101" for the third.
            half += std::string(half.empty() ? "" : " ") + static_cast<char>('A' + g) + " " + Bits(answer.groups[g]);
        }
        std::printf("station %s  hex  %s\n", station, hex.c_str());
        std::printf("            bits %s\n", bits[0].c_str());
        std::printf("                 %s\n", bits[1].c_str());
    }
    std::printf("%d station%s answered%s%s\n", found, found == 1 ? "" : "s", list.empty() ? "" : ": ",
                list.c_str());
    // Every station timing out leaves both the status at 0 and the list empty; the empty list
    // turns that into QOR_FAILED.
    if (answers.empty()) status = QOR_FAILED;
    status = Worse(status, session.End());
    return status;
}

int RunWatch(Driver &driver, const PortOptions &given, const std::vector<GateArgument> &gates,
             const WatchOptions &options) {
    PortOptions port = given;  // a recovery may find the device under another name
    PortSession session(driver, driver.Info().contextSize);
    if (!StartPort(session, port)) return QOR_FAILED;

    struct Watched {
        ParsedGate gate;
        std::string value = "-";
        bool changedOnce = false;
        std::chrono::system_clock::time_point changedAt{};
        long good = 0, missing = 0, rejected = 0;
        std::string note;  // why the latest read was not good
        bool failedNow = false;  // the latest read was not good
    };
    int status = 0;
    std::vector<Watched> watched;
    for (const GateArgument &gate : gates) {
        ParsedGate parsed = ParseForUse(driver, gate);
        // A refused address is reported once on stderr and left out of the watch, but its result
        // still counts in the exit status.
        if (parsed.result != QOR_DONE) {
            std::fprintf(stderr, "qorctl: %s: address refused: %s\n", gate.given.c_str(), parsed.reason.c_str());
            status = Worse(status, parsed.result);
            continue;
        }
        Watched entry;
        entry.gate = parsed;
        watched.push_back(entry);
    }
    // With nothing to watch, the session ends at once, and its EndQor result is not folded into
    // the status.
    if (watched.empty()) {
        session.End();
        return status;
    }

    bool terminal = isatty(STDOUT_FILENO) == 1;
    bool stderrTerminal = isatty(STDERR_FILENO) == 1;
    long drawnLines = 0;
    long printedAtDraw = 0;
    // Cleared before the handler is installed, so only a signal during this watch stops it.
    stopRequested = 0;
    CatchInterrupt();
    using Clock = std::chrono::steady_clock;
    // nextStart is the planned start of the next cycle; advancing it by the interval keeps cycles
    // on a fixed schedule instead of drifting by each cycle's own time.
    auto nextStart = Clock::now();
    // Cycles in a row in which every read failed (result 2): at 3 the port
    // counts as lost.
    constexpr int kFailedCyclesForLoss = 3;
    int failedCycles = 0;
    for (long cycle = 1; stopRequested == 0; ++cycle) {
        auto started = Clock::now();
        // Stays true only if every read of the cycle returned QOR_FAILED; a good or refused read
        // clears it. A cycle cut short by a stop can leave it true, but the loss check is skipped
        // then.
        bool everyReadFailed = true;
        for (Watched &w : watched) {
            if (stopRequested != 0) break;
            GateOutcome outcome = ReadGate(driver, session.Context(), w.gate);
            status = Worse(status, outcome.result);
            w.note = outcome.reason;
            w.failedNow = outcome.result != QOR_DONE;
            if (outcome.result != QOR_FAILED) everyReadFailed = false;
            if (outcome.result == QOR_DONE) {
                ++w.good;
                std::string value = FormatValues(outcome.values, w.gate.block);
                // The change time is taken on the first good read and whenever the formatted text
                // differs from the last good value; failed reads leave both the value and the time
                // as they were.
                if (!w.changedOnce || value != w.value) {
                    w.changedOnce = true;
                    w.changedAt = std::chrono::system_clock::now();
                }
                w.value = value;
            } else if (outcome.result == QOR_REFUSED) {
                ++w.rejected;
            } else {
                ++w.missing;
            }
        }
        auto cycleMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

        if (terminal) {
            Table table({"GATE", "KIND", "VALUE", "CHANGED", "GOOD", "MISSING", "REJECTED", "NOTE"});
            for (const Watched &w : watched) {
                table.Add({w.gate.gate.given, KindOf(w.gate), w.value, w.changedOnce ? ClockTime(w.changedAt) : "-",
                           std::to_string(w.good), std::to_string(w.missing), std::to_string(w.rejected), w.note});
            }
            char heading[160];
            std::snprintf(heading, sizeof heading, "  cycle %ld  cycle time %lld ms  every %ld ms%s\n\n", cycle,
                          static_cast<long long>(cycleMs), options.intervalMs,
                          options.count > 0 ? "" : "  (Ctrl-C ends)");
            // The heading text starts on the same line as the port description, after two spaces.
            std::string screen = "qorctl watch  port " + DescribePort(port.target) + heading + table.Render();
            // Back over the previous table, and over the driver's lines
            // printed below it when stderr is the same terminal; the output
            // above the table stays.
            long back = drawnLines + (stderrTerminal ? driver.Log().PrintedLines() - printedAtDraw : 0);
            if (back > 0) std::printf("\033[%ldA\r\033[J", back);
            std::fputs(screen.c_str(), stdout);
            // Counts the newlines in what was just drawn, heading and table, for the next redraw.
            drawnLines = static_cast<long>(std::count(screen.begin(), screen.end(), '\n'));
            printedAtDraw = driver.Log().PrintedLines();
        } else {
            std::string line = "cycle " + std::to_string(cycle) + " (" + std::to_string(cycleMs) + " ms)";
            for (const Watched &w : watched) {
                // A read that failed in this cycle shows its failure, not an
                // older value.
                std::string value = w.failedNow ? "- (" + w.note + ")" : w.value;
                line += " " + w.gate.gate.given + "=" + value + " [good " + std::to_string(w.good) + ", missing " +
                        std::to_string(w.missing) + ", rejected " + std::to_string(w.rejected) + "]";
            }
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);

        // A count of 0 or less means no limit.
        if (options.count > 0 && cycle >= options.count) break;

        // A lost port: its device node gone (a pulled adapter), or nothing
        // but failed reads for some cycles (a device server whose link
        // dropped). Closed, then opened again with a growing pause.
        failedCycles = everyReadFailed ? failedCycles + 1 : 0;
        // With a relay, the relay decides whether the device is lost; without one, the device node
        // is checked, except that the name NUL is never taken as gone.
        bool gone = port.relay != nullptr ? port.relay->DeviceLost()
                                          : port.target.given != "NUL" && DeviceGone(port.target.device);
        if (stopRequested == 0 && (gone || failedCycles >= kFailedCyclesForLoss)) {
            driver.Call(QOR_OP_CLOSE_COM, session.Context(), nullptr);
            std::printf("port lost: reopening\n");
            std::fflush(stdout);
            auto pause = std::chrono::milliseconds(100);
            bool back = false;
            // Each try follows a pause of 100, 200, 400 ms and so on up to 5000 ms. A stop during
            // a pause ends this loop with back false, and the outer loop then ends on the flag.
            while (!back && PauseUnlessStopped(pause)) {
                back = TryReopen(driver, session.Context(), port);
                pause = std::min(pause * 2, std::chrono::milliseconds(5000));
            }
            if (back) std::printf("port back\n");
            std::fflush(stdout);
            failedCycles = 0;
            // The table starts afresh below these lines.
            drawnLines = 0;
            printedAtDraw = driver.Log().PrintedLines();
            // The schedule restarts from now, so the cycles missed while the port was down are not
            // run back to back.
            nextStart = Clock::now();
            continue;
        }
        nextStart += std::chrono::milliseconds(options.intervalMs);
        while (stopRequested == 0 && Clock::now() < nextStart)
            std::this_thread::sleep_for(std::min<Clock::duration>(nextStart - Clock::now(), std::chrono::milliseconds(50)));
        // When a cycle ran past its slot, the schedule moves to now instead of catching up.
        if (Clock::now() > nextStart) nextStart = Clock::now();
    }
    // The default actions come back before EndQor, so a Ctrl-C during the close ends the program.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    status = Worse(status, session.End());
    return status;
}

}  // namespace qorctl
