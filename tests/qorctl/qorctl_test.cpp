// qorctl as a user runs it: real processes, the real driver, and the
// optolink-sim program as the bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/qorctl/process.h"

namespace {

// QORCTL_PATH and OPTOLINK_SIM_PATH are preprocessor definitions; the tests run these two programs
// as real processes.
const std::string kQorctl = QORCTL_PATH;
const std::string kSimulator = OPTOLINK_SIM_PATH;

// args is taken by value so the program path can be put in front. QORCTL_PORT is always removed,
// while env entries are added after the removal, so a test that needs the variable can still pass
// it in env.
ProcessResult Qorctl(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
    args.insert(args.begin(), kQorctl);
    // QORCTL_PORT of the person running the tests must not leak in.
    return RunProcess(args, env, {"QORCTL_PORT"});
}

// Status and both streams, each under its own heading, for failure messages; the streams keep
// their own line ends.
std::string Describe(const ProcessResult &r) {
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Number of code points of a UTF-8 text.
size_t CodePoints(const std::string &text) {
    // A UTF-8 continuation byte has 10 as its top two bits, and every other byte starts a code
    // point, so the three-byte "█" counts once.
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

std::string Repeat(const std::string &piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// info runs without a port and must print 13 lines on stdout and nothing on stderr; lines[0] is
// left unchecked.
TEST(QorctlInfo, ShowsTheRecordAndTheBannerInUtf8) {
    ProcessResult r = Qorctl({"info"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::vector<std::string> lines = Lines(r.out);
    // The count is checked before indexing, so a short output fails here instead of reading past
    // the vector.
    ASSERT_EQ(lines.size(), 13u) << r.out;
    EXPECT_EQ(lines[1], "short name    Electromatic DUPLINE");
    EXPECT_EQ(lines[2], "context size  708 bytes");
    EXPECT_EQ(lines[3], "default line  9600 baud, 8 data bits, parity none (code 0), 1.5 stop bits (code 1)");
    EXPECT_EQ(lines[4], "host numbers  70, 4, 3");
    EXPECT_EQ(lines[5], "banner");
    EXPECT_EQ(lines[6], "");  // the banner's own leading line feed
    const std::string shades = Repeat("█", 5) + Repeat("▓", 6) + Repeat("▒", 6) + Repeat("░", 6);
    const std::string shadesBack = Repeat("░", 6) + Repeat("▒", 6) + Repeat("▓", 6) + Repeat("█", 5);
    // The top edge is a space, a corner, 59 bars and a corner: 62 code points, the width the
    // version line is held to below.
    EXPECT_EQ(lines[7], " ╔" + Repeat("═", 59) + "╗");
    EXPECT_EQ(lines[8], " ║ " + shades + " Q O R D O " + shadesBack + " ║");
    EXPECT_EQ(lines[9], " ║        Electromatic DUPLINE  , Driver installed.          ║");
    EXPECT_EQ(lines[10], " ║            OPTOLINK driver , Optolink protocol            ║");
    EXPECT_EQ(lines[12], " ╚" + Repeat("═", 59) + "╝");
    // The version line's wording is the driver's; its frame is not.
    EXPECT_NE(lines[11].find("5.33"), std::string::npos) << lines[11];
    EXPECT_EQ(lines[11].rfind(" ║", 0), 0u) << lines[11];
    // The width is counted in code points, not bytes, because each box character takes several
    // bytes in UTF-8.
    EXPECT_EQ(CodePoints(lines[11]), 62u) << lines[11];
    EXPECT_EQ(r.err, "");
}

// The driver's parsers, as qorctl shows them: words or the reason.
struct ParseCase {
    // Arguments after "parse", the exit status, and the whole stdout and stderr expected.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // the driver's level-32 lines
};

// Names a case by its arguments in gtest's output instead of a byte dump of the struct.
void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << "parse";
    for (const std::string &a : c.args) *os << " '" << a << "'";
}

class QorctlParse : public testing::TestWithParam<ParseCase> {};

// stdout and stderr are compared whole, so column widths, row order and the order of the driver's
// lines all count.
TEST_P(QorctlParse, ShowsWordsOrTheRefusal) {
    const ParseCase &c = GetParam();
    std::vector<std::string> args = {"parse"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = Qorctl(args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// Columns widen to the longest address: "01AA:16" (7 characters) gives "ADDRESS  ", while
// "01AAXYZWQ" (9) in the second case gives "ADDRESS    ". Of the ten refusals there, only two
// reach stderr.
INSTANTIATE_TEST_SUITE_P(
    Addresses, QorctlParse,
    testing::Values(
        ParseCase{{"12C3", "12c3", "05EC", "63pa", "01A0 T1", "01AA:16"},
                  0,
                  "ADDRESS  KIND      RESULT  WORDS           MEANING\n"
                  "12C3     bit       0       12 0 2 4 16     station 12, group C, bit 4\n"
                  "12c3     bit       0       12 0 2 4 16     station 12, group C, bit 4\n"
                  "05EC     compound  0       5 67 4 255 16   station 5, groups E and F, signed BCD\n"
                  "63pa     byte      0       63 0 15 255 16  station 63, group P\n"
                  "01A0 T1  bit       0       1 0 0 7 16      station 1, group A, bit 7\n"
                  "01AA:16  block     0       1 0 0 255 16    station 1, groups A to P\n",
                  ""},
        // Refusals the driver logs carry its line; silent ones qorctl's reason.
        ParseCase{{"01DC", "07CA:4", "00CC", "01AA:17", "07A3:4", "01AAXYZWQ", "70AA", "01QA", "01A8", "01a"},
                  1,
                  "ADDRESS    KIND      RESULT  WORDS  MEANING\n"
                  "01DC       compound  1       refused: DOVED: Illegal Group in Compound Gate 01DC\n"
                  "07CA:4     block     1       refused: DOVED: Illegal Block Starting Address. Gate=07CA\n"
                  "00CC       compound  1       refused: station 00 is not 1 to 63\n"
                  "01AA:17    block     1       refused: a block holds at most 16 groups, not 17\n"
                  "07A3:4     block     1       refused: a block is of whole bytes: its suffix is A, not \"3\"\n"
                  "01AAXYZWQ  byte      1       refused: longer than 8 characters\n"
                  "70AA       byte      1       refused: station digit \"7\" is not 0 to 6\n"
                  "01QA       byte      1       refused: group \"Q\" is not A to P\n"
                  "01A8       ?         1       refused: suffix \"8\" is not 0 to 7, A or C\n"
                  "01a        ?         1       refused: shorter than 4 characters (station, group, suffix)\n",
                  "DOVED: Illegal Group in Compound Gate 01DC\n"
                  "DOVED: Illegal Block Starting Address. Gate=07CA\n"},
        // One refusal among good addresses makes the status 1.
        ParseCase{{"01CA", "01CC", "--type", "byte"},
                  1,
                  "ADDRESS  KIND      RESULT  WORDS         MEANING\n"
                  "01CA     byte      0       1 0 2 255 16  station 1, group C\n"
                  "01CC     compound  1       refused: suffix \"C\" needs the compound data type (1), not byte (0)\n",
                  ""},
        ParseCase{{"05AA", "--block", "4"},
                  0,
                  "ADDRESS  KIND   RESULT  WORDS         MEANING\n"
                  "05AA:4   block  0       5 0 0 255 16  station 5, groups A to D\n",
                  ""}));

// Usage errors: status 64, one line on stderr naming the input, nothing on
// stdout, and no port touched.
struct UsageCase {
    // Arguments as given, and the one expected stderr line without its '\n'.
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const UsageCase &c, std::ostream *os) {
    *os << "qorctl";
    for (const std::string &a : c.args) *os << " '" << a << "'";
}

class QorctlUsage : public testing::TestWithParam<UsageCase> {};

// 64 is the status for every usage error. The expected text gets its '\n' here, so the whole of
// stderr must be that single line.
TEST_P(QorctlUsage, EndsWith64AndOneLine) {
    ProcessResult r = Qorctl(GetParam().args);
    EXPECT_EQ(r.status, 64) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GetParam().err + "\n");
}

// The port-length cases are refused on the name alone: "/run/optolink-adapter0" has 22 characters
// and "ttyOPTOLINK-RS232" has 17, both over 11.
INSTANTIATE_TEST_SUITE_P(
    Errors, QorctlUsage,
    testing::Values(
        UsageCase{{}, "qorctl: A subcommand is required (see qorctl --help)"},
        UsageCase{{"read"}, "qorctl: GATE is required (see qorctl read --help)"},
        UsageCase{{"read", "01AA"}, "qorctl: no port: give --port NAME or set QORCTL_PORT (see qorctl --help)"},
        // A device outside /dev/ is handed over as its path, which must fit.
        UsageCase{{"read", "01AA", "--port", "/run/optolink-adapter0"},
                  "qorctl: port \"/run/optolink-adapter0\": longer than 11 characters, the most a port name may have "
                  "(see qorctl --help)"},
        UsageCase{{"read", "01AA", "--port", "ttyOPTOLINK-RS232"},
                  "qorctl: port \"ttyOPTOLINK-RS232\": longer than 11 characters, the most a port name may have "
                  "(see qorctl --help)"},
        UsageCase{{"read", "01AA:x", "--port", "NUL"},
                  "qorctl: \"01AA:x\": block count \"x\" is not a number of groups (write a block as 01AA:16) (see "
                  "qorctl read --help)"},
        UsageCase{{"read", "01AA:-2", "--port", "NUL"},
                  "qorctl: \"01AA:-2\": block count \"-2\" is negative (see qorctl read --help)"},
        UsageCase{{"write", "01AA", "--port", "NUL"},
                  "qorctl: \"01AA\": expected GATE=VALUE (see qorctl write --help)"},
        UsageCase{{"write", "01AA=abc", "--port", "NUL"},
                  "qorctl: \"01AA=abc\": value \"abc\" is not a number from -32768 to 65535 (see qorctl write --help)"},
        UsageCase{{"write", "01AA=70000", "--port", "NUL"},
                  "qorctl: \"01AA=70000\": value \"70000\" is not a number from -32768 to 65535 (see qorctl write "
                  "--help)"},
        UsageCase{{"write", "01AA:3=1,2", "--port", "NUL"},
                  "qorctl: \"01AA:3=1,2\": 2 values for 3 groups (see qorctl write --help)"},
        UsageCase{{"--baud", "70000", "info"}, "qorctl: --baud: Value 70000 not in range 1 to 65535 (see qorctl --help)"},
        UsageCase{{"read", "01AA", "--port", "NUL", "--parity", "sometimes"},
                  "qorctl: --parity: sometimes not in {even,mark,none,odd,space} (see qorctl --help)"},
        UsageCase{{"read", "01AA", "--port", "NUL", "--stop-bits", "3"},
                  "qorctl: --stop-bits: 3 not in {1,1.5,2} (see qorctl --help)"},
        UsageCase{{"read", "01AA", "--port", "NUL", "--timeout", "0"},
                  "qorctl: --timeout: Value 0 not in range 1 to 600000 (see qorctl --help)"},
        UsageCase{{"watch", "01AA", "--port", "NUL", "--count", "0"},
                  "qorctl: --count: Value 0 not in range 1 to 1000000000 (see qorctl watch --help)"},
        UsageCase{{"parse", "01AA", "--type", "float"},
                  "qorctl: --type: float not in {byte,bit,compound} (see qorctl parse --help)"},
        UsageCase{{"info", "--frob"}, "qorctl: The following argument was not expected: --frob (see qorctl info --help)"}));

// Each subcommand's help must exit 0 and show a usage line starting with the full path, because
// Qorctl passes kQorctl as argv[0].
TEST(QorctlHelp, EverySubCommandHasHelp) {
    for (const char *command : {"info", "parse", "read", "write", "scan", "watch"}) {
        ProcessResult r = Qorctl({command, "--help"});
        EXPECT_EQ(r.status, 0) << command << "\n" << Describe(r);
        EXPECT_NE(r.out.find(std::string("Usage: ") + kQorctl + " " + command), std::string::npos) << r.out;
    }
    // The top-level help must mention QORCTL_PORT, the variable the port may come from.
    ProcessResult r = Qorctl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("QORCTL_PORT"), std::string::npos) << r.out;
}

// A library path that cannot be loaded gives status 2, an empty stdout, and one stderr line that
// starts with that path.
TEST(QorctlDriver, ADriverThatWillNotLoadFailsWith2) {
    ProcessResult r = Qorctl({"info", "--driver", "/nonexistent/libdoved.so"});
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qorctl: driver /nonexistent/libdoved.so: ", 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
}


// The simulated bus of the tests below.
//   1: byte, bit and compound data (E, F: -1237), group P 0x81
//   2: reports its field equipment (status bit)
//   3: answers as station 4
//   5: compound +1999 on groups E and F
//  12: groups 01 to 10; G and H make compound data with its flag clear
// Every other station is silent.
const char *const kStations =
    "station 1 groups 00 00 5A 00 F2 37 00 00 00 00 00 00 00 00 00 81\n"
    "station 2 groups 11\n"
    "fault 2 field-fault\n"
    "station 3 groups 01\n"
    "fault 3 answer-as=4\n"
    "station 5 groups 00 00 00 00 D9 99\n"
    "station 12 groups 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10\n";

// One optolink-sim process with its frame log in a file, for one test.
class Simulator {
public:
    // The process id and a counter give each Simulator its own folder, so two in one test never
    // share files. The program runs with --log and the station list's path. Its stderr, appended
    // to frames.log, is the log that Frames and RequestsByStation read, and the first line it
    // prints is taken as its port. Started is false when it cannot start or prints no line within
    // 20 s.
    explicit Simulator(const std::string &stations) {
        folder_ = std::filesystem::temp_directory_path() /
                  ("qorctl-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "stations.txt") << stations;
        started_ = process_.Start({kSimulator, "--log", (folder_ / "stations.txt").string()},
                                  (folder_ / "frames.log").string()) &&
                   process_.ReadLine(&port_, std::chrono::seconds(20));
    }
    // The program is stopped before its folder is removed. Removal errors go into ignored, so the
    // destructor never throws.
    ~Simulator() {
        process_.Stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    bool Started() const { return started_; }
    const std::string &Port() const { return port_; }
    const std::filesystem::path &Folder() const { return folder_; }
    // Ends the program: its pseudo-terminal goes, as a pulled adapter does.
    void Stop() { process_.Stop(); }

    // Every frame of the log as the master sees it: "-> FRAME" sent to the
    // stations, "<- FRAME" received from them.
    std::vector<std::string> Frames() const {
        // The log is written from the stations' side, so each direction is swapped: its "<-"
        // (received by a station) becomes the master's "->". Each line is read as time, direction
        // and frame, and other directions are skipped.
        std::vector<std::string> frames;
        std::ifstream log(folder_ / "frames.log");
        std::string line;
        while (std::getline(log, line)) {
            std::istringstream words(line);
            std::string time, direction, frame;
            words >> time >> direction >> frame;
            if (direction == "<-") frames.push_back("-> " + frame);
            if (direction == "->") frames.push_back("<- " + frame);
        }
        return frames;
    }

    // Frames the stations received from the master, by the station they
    // address (characters 1 and 2 of the frame).
    std::map<int, int> RequestsByStation() const {
        // Only frames the stations received count. The station is 16 times character 1's offset
        // from '@' plus character 2's offset, so "s@L…" gives 16 × 0 + 12 = 12, as the trace's
        // "station 12" reads.
        std::map<int, int> counts;
        std::ifstream log(folder_ / "frames.log");
        std::string line;
        while (std::getline(log, line)) {
            std::istringstream words(line);
            std::string time, direction, frame;
            words >> time >> direction >> frame;
            if (direction != "<-" || frame.size() < 3) continue;
            ++counts[16 * (frame[1] - '@') + (frame[2] - '@')];
        }
        return counts;
    }

private:
    // Shared by every Simulator in the test program; as an inline static member it needs no
    // definition elsewhere.
    static inline int counter_ = 0;
    std::filesystem::path folder_;
    BackgroundProcess process_;
    std::string port_;
    bool started_ = false;
};

// qorctl against the bus: {PORT} in an argument stands for the simulator's
// port. The driver's level-32 lines on stderr are listed in errLines.
struct BusCase {
    // Arguments that may hold {PORT}, the status, the whole stdout, and the driver's stderr lines
    // after the install line that every run starts with.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> errLines;
};

void PrintTo(const BusCase &c, std::ostream *os) {
    *os << "qorctl";
    for (const std::string &a : c.args) *os << " '" << a << "'";
}

// Replaces the first "{PORT}" (6 characters) in each argument; an argument without it is left as
// it is.
std::vector<std::string> WithPort(std::vector<std::string> args, const std::string &port) {
    for (std::string &arg : args) {
        size_t at = arg.find("{PORT}");
        if (at != std::string::npos) arg.replace(at, 6, port);
    }
    return args;
}

class QorctlBus : public testing::TestWithParam<BusCase> {};

// Every case gets a fresh simulator, so a write in one case never shows in another's read.
TEST_P(QorctlBus, OutputAndStatus) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    const BusCase &c = GetParam();
    ProcessResult r = Qorctl(WithPort(c.args, sim.Port()));
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(r.out, c.out);
    // Stderr must be exactly the install line followed by the case's lines, in order, with nothing
    // more.
    std::vector<std::string> expectedErr = {"DOVED: Dupline Optolink 32bit driver installed"};
    expectedErr.insert(expectedErr.end(), c.errLines.begin(), c.errLines.end());
    EXPECT_EQ(Lines(r.err), expectedErr);
}

// A 300 ms reply time-out for the bus cases; Args appends these after the case's own arguments.
const std::vector<std::string> kPort = {"--port", "{PORT}", "--timeout", "300"};

std::vector<std::string> Args(std::vector<std::string> args) {
    args.insert(args.end(), kPort.begin(), kPort.end());
    return args;
}

// Bit suffix d tests the bit worth 2^(7−d): 01C3 tests 16 in 0x5A (set, 1), and 01C7 tests 1
// (clear, 0). The JSON case's results are 0, 1 and 2, and the status is the worst of them, 2; a
// failed gate gives null with its result and error.
INSTANTIATE_TEST_SUITE_P(
    Read, QorctlBus,
    testing::Values(
        BusCase{Args({"read", "01AA", "01CA", "01C3", "01C4", "01C7", "01ec", "01PA", "01P0", "01AA:16", "01AA:1",
                      "01AA:3", "12AA:1", "12AA:4", "05EC"}),
                0,
                "GATE     KIND      VALUE                                  RESULT\n"
                "01AA     byte      0                                      0 ok\n"
                "01CA     byte      90                                     0 ok\n"
                "01C3     bit       1                                      0 ok\n"
                "01C4     bit       1                                      0 ok\n"
                "01C7     bit       0                                      0 ok\n"
                "01ec     compound  -1237                                  0 ok\n"
                "01PA     byte      129                                    0 ok\n"
                "01P0     bit       1                                      0 ok\n"
                "01AA:16  block     0,0,90,0,242,55,0,0,0,0,0,0,0,0,0,129  0 ok\n"
                "01AA:1   block     0                                      0 ok\n"
                "01AA:3   block     0,0,90                                 0 ok\n"
                "12AA:1   block     1                                      0 ok\n"
                "12AA:4   block     1,2,3,4                                0 ok\n"
                "05EC     compound  1999                                   0 ok\n",
                {}},
        BusCase{Args({"read", "--json", "01CA", "01C3", "01EC", "01AA:4", "09AA", "09AA:2", "02AA", "01DC"}),
                2,
                "{\"address\":\"01CA\",\"kind\":\"byte\",\"value\":90,\"result\":0}\n"
                "{\"address\":\"01C3\",\"kind\":\"bit\",\"value\":1,\"result\":0}\n"
                "{\"address\":\"01EC\",\"kind\":\"compound\",\"value\":-1237,\"result\":0}\n"
                "{\"address\":\"01AA\",\"kind\":\"block\",\"count\":4,\"values\":[0,0,90,0],\"result\":0}\n"
                "{\"address\":\"09AA\",\"kind\":\"byte\",\"value\":null,\"result\":2,\"error\":\"failed: no reply\"}\n"
                "{\"address\":\"09AA\",\"kind\":\"block\",\"count\":2,\"values\":null,\"result\":2,"
                "\"error\":\"failed: no reply\"}\n"
                "{\"address\":\"02AA\",\"kind\":\"byte\",\"value\":null,\"result\":1,"
                "\"error\":\"rejected: DOVED. Station 2:Problem with Field Equipment!\"}\n"
                "{\"address\":\"01DC\",\"kind\":\"compound\",\"value\":null,\"result\":1,"
                "\"error\":\"refused: DOVED: Illegal Group in Compound Gate 01DC\"}\n",
                {"DOVED: Single Read Failed. Gate = 09AA", "DOVED: Block Read Failed. Gate = 09AA",
                 "DOVED. Station 2:Problem with Field Equipment!", "DOVED. Station 2:Problem with Field Equipment!",
                 "DOVED. Station 2:Problem with Field Equipment!", "DOVED. Station 2:Problem with Field Equipment!",
                 "DOVED: Single Read Failed. Gate = 02AA", "DOVED: Illegal Group in Compound Gate 01DC"}}));

// Exit statuses: each case one kind of outcome, then the worst one wins.
INSTANTIATE_TEST_SUITE_P(
    Status, QorctlBus,
    testing::Values(
        BusCase{Args({"read", "01DC"}), 1,
                "GATE  KIND      VALUE  RESULT\n"
                "01DC  compound  -      1 refused: DOVED: Illegal Group in Compound Gate 01DC\n",
                {"DOVED: Illegal Group in Compound Gate 01DC"}},
        BusCase{Args({"read", "00AA"}), 1,
                "GATE  KIND  VALUE  RESULT\n"
                "00AA  byte  -      1 refused: station 00 is not 1 to 63\n",
                {}},
        BusCase{Args({"read", "02AA"}), 1,
                "GATE  KIND  VALUE  RESULT\n"
                "02AA  byte  -      1 rejected: DOVED. Station 2:Problem with Field Equipment!\n",
                {"DOVED. Station 2:Problem with Field Equipment!", "DOVED. Station 2:Problem with Field Equipment!",
                 "DOVED. Station 2:Problem with Field Equipment!", "DOVED. Station 2:Problem with Field Equipment!",
                 "DOVED: Single Read Failed. Gate = 02AA"}},
        BusCase{Args({"read", "03AA"}), 1,
                "GATE  KIND  VALUE  RESULT\n"
                "03AA  byte  -      1 rejected: DOVED: DoBlockRead() wrong plcaddr (4) in received msg!\n",
                {"DOVED: Single Read Failed. Gate = 03AA"}},
        BusCase{Args({"read", "12GC"}), 1,
                "GATE  KIND      VALUE  RESULT\n"
                "12GC  compound  -      1 rejected: DOVED: Data for Compound Gate 12GC is ignored!; DOVED: "
                "DoBlockRead() Incorrect data received\n",
                {"DOVED: Single Read Failed. Gate = 12GC"}},
        BusCase{Args({"read", "09AA"}), 2,
                "GATE  KIND  VALUE  RESULT\n"
                "09AA  byte  -      2 failed: no reply\n",
                {"DOVED: Single Read Failed. Gate = 09AA"}},
        // -v adds the driver's diagnostic lines.
        BusCase{Args({"read", "-v", "09AA"}), 2,
                "GATE  KIND  VALUE  RESULT\n"
                "09AA  byte  -      2 failed: no reply\n",
                {"DOVED: DoBlockRead() error reading reply, retry 4", "DOVED: DoBlockRead() error reading reply, retry 3",
                 "DOVED: DoBlockRead() error reading reply, retry 2", "DOVED: DoBlockRead() error reading reply, retry 1",
                 "DOVED: Single Read Failed. Gate = 09AA"}},
        BusCase{Args({"read", "01AA", "01DC", "09AA"}), 2,
                "GATE  KIND      VALUE  RESULT\n"
                "01AA  byte      0      0 ok\n"
                "01DC  compound  -      1 refused: DOVED: Illegal Group in Compound Gate 01DC\n"
                "09AA  byte      -      2 failed: no reply\n",
                {"DOVED: Illegal Group in Compound Gate 01DC", "DOVED: Single Read Failed. Gate = 09AA"}},
        BusCase{Args({"write", "01BA=17", "01A7=1", "12AA:2=1,2"}), 0,
                "GATE    KIND   VALUE  RESULT\n"
                "01BA    byte   17     0 ok\n"
                "01A7    bit    1      0 ok\n"
                "12AA:2  block  1,2    0 ok\n",
                {}},
        BusCase{Args({"write", "01EC=5", "01BA=300", "01BA=-1", "01A0=2", "01AA:2=1,300", "03AA=1"}), 1,
                "GATE    KIND      VALUE  RESULT\n"
                "01EC    compound  5      1 refused: DOVED: Can't write to Compound Gates. Gate 01EC\n"
                "01BA    byte      300    1 refused: value 300 is not 0 to 255\n"
                "01BA    byte      -1     1 refused: value -1 is not 0 to 255\n"
                "01A0    bit       2      1 refused: a bit gate takes 0 or 1, not 2\n"
                "01AA:2  block     1,300  1 refused: block values are bytes 0 to 255, not 300\n"
                "03AA    byte      1      1 rejected: DOVED: Bad Plc Address in Reply\n",
                {"DOVED: Can't write to Compound Gates. Gate 01EC"}},
        BusCase{Args({"write", "--json", "01BA=0x11", "09AA=1", "09AA:2=1,2"}), 2,
                "{\"address\":\"01BA\",\"kind\":\"byte\",\"value\":17,\"result\":0}\n"
                "{\"address\":\"09AA\",\"kind\":\"byte\",\"value\":1,\"result\":2,\"error\":\"failed: no reply\"}\n"
                "{\"address\":\"09AA\",\"kind\":\"block\",\"count\":2,\"values\":[1,2],\"result\":2,"
                "\"error\":\"failed: no reply\"}\n",
                {}}));

// A bare name is looked for under /dev/, so nosuchtty becomes /dev/nosuchtty. Failing to open it
// gives status 2 and exactly two stderr lines, the driver's first.
TEST(QorctlPort, APortThatWillNotOpenFailsWith2) {
    ProcessResult r = Qorctl({"read", "01AA", "--port", "nosuchtty"});
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"DOVED. ColdStart(): error opening COM port!",
                                                      "qorctl: port nosuchtty (/dev/nosuchtty) will not open"}));
}

// RunProcess is called directly, without Qorctl's removal, so QORCTL_PORT reaches qorctl and is
// the only source of its port.
TEST(QorctlPort, ThePortComesFromTheEnvironment) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    ProcessResult r = RunProcess({kQorctl, "read", "01CA"}, {"QORCTL_PORT=" + sim.Port()});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "GATE  KIND  VALUE  RESULT\n01CA  byte  90     0 ok\n");
}

// A write is seen by the next read: byte, bit (only its own bit) and
// block, and the groups after a written one stay as they were.
TEST(QorctlWrite, ReadBackShowsWhatWasWritten) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    std::vector<std::string> port = WithPort(kPort, sim.Port());
    // run appends the port and the time-out after each command's own arguments.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), port.begin(), port.end());
        return Qorctl(args);
    };
    // One run writes a byte, one bit and three groups of a block; its status must be 0 before
    // anything is read back.
    ProcessResult w = run({"write", "01BA=42", "01C7=1", "12AA:3=9,8,7"});
    ASSERT_EQ(w.status, 0) << Describe(w);
    ProcessResult r = run({"read", "--json", "01BA", "01CA", "01C7", "01EC", "12AA:4"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    // 01CA shows 91: 90 plus the bit worth 1 set by 01C7=1, with the other bits of group C kept.
    // 12AA:4 ends in 4, group D as kStations set it.
    EXPECT_EQ(r.out,
              "{\"address\":\"01BA\",\"kind\":\"byte\",\"value\":42,\"result\":0}\n"
              "{\"address\":\"01CA\",\"kind\":\"byte\",\"value\":91,\"result\":0}\n"
              "{\"address\":\"01C7\",\"kind\":\"bit\",\"value\":1,\"result\":0}\n"
              "{\"address\":\"01EC\",\"kind\":\"compound\",\"value\":-1237,\"result\":0}\n"
              "{\"address\":\"12AA\",\"kind\":\"block\",\"count\":4,\"values\":[9,8,7,4],\"result\":0}\n");
}

// A full scan: every station address once, the answering ones listed with
// their groups; the rejected ones make the status 1.
TEST(QorctlScan, FindsExactlyTheSimulatedStations) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    // A 60 ms time-out keeps the pass over 63 addresses short.
    ProcessResult r = Qorctl(WithPort({"scan", "--port", "{PORT}", "--timeout", "60"}, sim.Port()), {});
    // Status 1 comes from the rejected stations 2 and 3; the silent addresses do not raise it to
    // 2.
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out,
              "station 01  hex  00 00 5A 00 F2 37 00 00 00 00 00 00 00 00 00 81\n"
              "            bits A 00000000 B 00000000 C 01011010 D 00000000 E 11110010 F 00110111 G 00000000 H 00000000\n"
              "                 I 00000000 J 00000000 K 00000000 L 00000000 M 00000000 N 00000000 O 00000000 P 10000001\n"
              "station 02  rejected: DOVED. Station 2:Problem with Field Equipment!\n"
              "station 03  rejected: DOVED: DoBlockRead() wrong plcaddr (4) in received msg!\n"
              "station 05  hex  00 00 00 00 D9 99 00 00 00 00 00 00 00 00 00 00\n"
              "            bits A 00000000 B 00000000 C 00000000 D 00000000 E 11011001 F 10011001 G 00000000 H 00000000\n"
              "                 I 00000000 J 00000000 K 00000000 L 00000000 M 00000000 N 00000000 O 00000000 P 00000000\n"
              "station 12  hex  01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10\n"
              "            bits A 00000001 B 00000010 C 00000011 D 00000100 E 00000101 F 00000110 G 00000111 H 00001000\n"
              "                 I 00001001 J 00001010 K 00001011 L 00001100 M 00001101 N 00001110 O 00001111 P 00010000\n"
              "3 stations answered: 01 05 12\n");
    // Every address was polled: once where the first reply was good, four
    // times where none was.
    std::map<int, int> requests = sim.RequestsByStation();
    for (int station = 1; station <= 63; ++station) {
        int expected = (station == 1 || station == 5 || station == 12) ? 1 : 4;
        EXPECT_EQ(requests[station], expected) << "station " << station;
    }
    // requests[station] above inserts every address from 1 to 63, so a size of 63 means no frame
    // went to any other address, such as 0.
    EXPECT_EQ(requests.size(), 63u);
}

// watch --count ends by itself; its counts are the simulator's: a good read
// is one request, a missing or rejected one four.
TEST(QorctlWatch, CountEndsItAndTheCountsMatchTheBus) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    // A time-out with room for a busy machine: the counts below leave none
    // for a retry.
    ProcessResult r = Qorctl(WithPort({"watch", "01CA", "02AA", "09AA", "05EC", "01AA:2", "--count", "3",
                                       "--interval", "10", "--port", "{PORT}", "--timeout", "300"},
                                      sim.Port()));
    // Status 2 because 09AA never answers.
    EXPECT_EQ(r.status, 2) << Describe(r);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Counters are running totals, so in cycle n each good gate shows good n, 02AA rejected n and
    // 09AA missing n.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        std::string n = std::to_string(cycle);
        std::regex expected("cycle " + n + R"( \(\d+ ms\) 01CA=90 \[good )" + n +
                            R"(, missing 0, rejected 0\] 02AA=- \(rejected: DOVED\. Station 2:Problem with Field )"
                            R"(Equipment!\) \[good 0, missing 0, rejected )" + n +
                            R"(\] 09AA=- \(failed: no reply\) \[good 0, missing )" + n + R"(, rejected 0\] 05EC=1999 \[good )" + n +
                            R"(, missing 0, rejected 0\] 01AA:2=0,0 \[good )" + n + R"(, missing 0, rejected 0\])");
        EXPECT_TRUE(std::regex_match(lines[cycle - 1], expected)) << lines[cycle - 1];
    }
    std::map<int, int> requests = sim.RequestsByStation();
    EXPECT_EQ(requests[1], 3 + 3);  // 01CA and 01AA:2, good
    EXPECT_EQ(requests[2], 3 * 4);  // rejected
    EXPECT_EQ(requests[9], 3 * 4);  // missing
    // 05EC is one gate over groups E and F and costs one request a cycle.
    EXPECT_EQ(requests[5], 3);
    // The map was read only with keys 1, 2, 9 and 5, so a size of 4 means no other station was
    // asked anything.
    EXPECT_EQ(requests.size(), 4u);
}

// On a terminal the table is redrawn in place once a cycle, below what
// the terminal showed before.
TEST(QorctlWatch, RedrawsATableOnATerminal) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    // The last argument puts stdout on a pseudo-terminal, so lines end in "\r\n"; QORCTL_PORT is
    // removed as Qorctl would.
    ProcessResult r = RunProcess({kQorctl, "watch", "01CA", "09AA", "--count", "2", "--interval", "10", "--port",
                                  sim.Port(), "--timeout", "300"},
                                 {}, {"QORCTL_PORT"}, std::chrono::seconds(120), true);
    EXPECT_EQ(r.status, 2) << Describe(r);
    // The second table goes back over the five lines of the first.
    std::regex table(
        "qorctl watch  port " + sim.Port() +
        R"(  cycle 1  cycle time \d+ ms  every 10 ms\r\n\r\n)"
        R"(GATE  KIND  VALUE  CHANGED       GOOD  MISSING  REJECTED  NOTE\r\n)"
        R"(01CA  byte  90     \d\d:\d\d:\d\d\.\d\d\d  1     0        0\r\n)"
        R"(09AA  byte  -      -             0     1        0         failed: no reply\r\n)"
        "\033\\[5A\r\033\\[Jqorctl watch  port " + sim.Port() +
        R"(  cycle 2  cycle time \d+ ms  every 10 ms\r\n\r\n)"
        R"(GATE  KIND  VALUE  CHANGED       GOOD  MISSING  REJECTED  NOTE\r\n)"
        R"(01CA  byte  90     \d\d:\d\d:\d\d\.\d\d\d  2     0        0\r\n)"
        R"(09AA  byte  -      -             0     2        0         failed: no reply\r\n)");
    // After the first table, ESC [5A moves up over its five lines (header, blank, column header
    // and two gates), '\r' returns to the line's start and ESC [J clears below. The second table
    // is thus drawn over the first, and the output must match whole.
    EXPECT_TRUE(std::regex_match(r.out, table)) << r.out;
}

// Port names as Linux users give them: a by-id link (any length) is
// followed to its device, and the header shows both; a device whose own
// name is too long for the driver's record is refused before anything is
// opened.
TEST(QorctlPortNames, AByIdLinkIsFollowedAndShownWithItsDevice) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    std::filesystem::path byId = sim.Folder() / "serial" / "by-id";
    std::filesystem::create_directories(byId);
    // The link's name is far past 11 characters; only the device it leads to must fit.
    std::string link = (byId / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string();
    std::filesystem::create_symlink(sim.Port(), link);
    ProcessResult r = Qorctl({"read", "01CA", "--port", link, "--timeout", "300"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    // A followed link adds a first line with the link and, in brackets, its device.
    EXPECT_EQ(r.out, "port " + link + " (" + sim.Port() + ")\nGATE  KIND  VALUE  RESULT\n01CA  byte  90     0 ok\n");
    // --json lines stay objects alone.
    r = Qorctl({"read", "--json", "01CA", "--port", link, "--timeout", "300"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "{\"address\":\"01CA\",\"kind\":\"byte\",\"value\":90,\"result\":0}\n");
}

TEST(QorctlPortNames, ALinkToADeviceWithALongNameIsRefused) {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qorctl-names-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // A plain file named "optolink-adapter" (16 characters) behind a link named "port". The
    // refusal, with status 64, must name the resolved path.
    std::string device = (folder / "optolink-adapter").string();
    std::ofstream(device).put('\n');
    std::string link = (folder / "port").string();
    std::filesystem::create_symlink(device, link);
    ProcessResult r = Qorctl({"read", "01AA", "--port", link});
    EXPECT_EQ(r.status, 64) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qorctl: port \"" + link + "\": its device " + device +
                         " is longer than 11 characters, the most a port name may have (see qorctl --help)\n");
    std::filesystem::remove_all(folder);
}

// watch on a link to a simulator that goes away and comes back under the
// same link, on another pseudo-terminal (as a replugged adapter comes back
// as ttyUSB1 behind its by-id link): failed cycles show the failure, not
// the last value; then "port lost: reopening", "port back" and good values
// again, read through the new device. With --trace the device is qorctl's
// own, behind the driver's pseudo-terminal, and is reopened there.
class QorctlWatchReopen : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(QorctlWatchReopen, ReopensAPortThatWentAndCameBack) {
    // The first simulator lives in a unique_ptr, while second lives on the stack and runs until
    // the test ends.
    auto first = std::make_unique<Simulator>(kStations);
    ASSERT_TRUE(first->Started());
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("qorctl-watch-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::path link = folder / "optolink";
    std::filesystem::create_symlink(first->Port(), link);

    BackgroundProcess watch;
    std::vector<std::string> args = {kQorctl, "watch", "01CA", "--interval", "100", "--count", "10000", "--port",
                                     link.string(), "--timeout", "300"};
    // Each parameter string is appended after the fixed arguments, with "{FOLDER}" (8 characters)
    // replaced by the test's folder.
    for (std::string arg : GetParam()) {
        size_t at = arg.find("{FOLDER}");
        if (at != std::string::npos) arg.replace(at, 8, folder.string());
        args.push_back(arg);
    }
    ASSERT_TRUE(watch.Start(args, (folder / "watch.err").string()));
    std::vector<std::string> lines;
    // next keeps every line read, so describe can print the whole history on a failure; each line
    // gets 30 s.
    auto next = [&](std::string *line) {
        bool got = watch.ReadLine(line, std::chrono::seconds(30));
        if (got) lines.push_back(*line);
        return got;
    };
    auto describe = [&] {
        std::string text;
        for (const std::string &l : lines) text += l + "\n";
        return text;
    };
    // good demands 90 with no rejections; failed demands "-" with "failed: no reply", so a failed
    // cycle can never show 90.
    const std::regex good(R"(cycle \d+ \(\d+ ms\) 01CA=90 \[good \d+, missing \d+, rejected 0\])");
    const std::regex failed(R"(cycle \d+ \(\d+ ms\) 01CA=- \(failed: no reply\) \[good \d+, missing \d+, rejected 0\])");
    std::string line;
    // Two good cycles first show that watch reads through the link before anything changes.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(next(&line)) << describe();
        ASSERT_TRUE(std::regex_match(line, good)) << describe();
    }

    // Started while the first one still holds its pseudo-terminal, so that
    // it gets another.
    Simulator second(kStations);
    ASSERT_TRUE(second.Started());
    // Distinct ports make sure the reads after the reopen come from a different device.
    ASSERT_NE(second.Port(), first->Port());
    // Pulled: the link goes with the device (udev removes a by-id link), so
    // watch never reopens the old number, which another test may have by then.
    std::filesystem::remove(link);
    first->Stop();
    // Until it notices, a cycle fails; it never shows the old value.
    while (next(&line) && line != "port lost: reopening")
        ASSERT_TRUE(std::regex_match(line, failed) || std::regex_match(line, good)) << describe();
    // If the stream ended first, line holds its last line, and this fails with the whole history.
    ASSERT_EQ(line, "port lost: reopening") << describe();

    std::filesystem::path fresh = folder / "optolink.new";
    std::filesystem::create_symlink(second.Port(), fresh);
    // rename puts the link in place in one step, already pointing at the second port.
    std::filesystem::rename(fresh, link);

    ASSERT_TRUE(next(&line)) << describe();
    // The line right after the reopen must be "port back", with no cycle between.
    EXPECT_EQ(line, "port back") << describe();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(next(&line)) << describe();
        EXPECT_TRUE(std::regex_match(line, good)) << describe();
    }
    watch.Stop();
    // The second simulator must have seen station 1's requests, so the good values came through
    // the new device.
    EXPECT_GE(second.RequestsByStation()[1], 2);
    std::filesystem::remove_all(folder);
}

// Runs once without options and once with a trace file in the test's folder.
INSTANTIATE_TEST_SUITE_P(Lines, QorctlWatchReopen,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--trace-file", "{FOLDER}/trace.txt"}));

// A port whose device stays but that answers nothing (a device server
// whose link dropped): after three cycles of nothing but failed reads it is
// closed and opened again under the same name.
TEST(QorctlWatch, ThreeCyclesOfFailedReadsReopenThePort) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    // No interval and a 50 ms time-out keep the four failing cycles short.
    ProcessResult r = Qorctl({"watch", "09AA", "--count", "4", "--interval", "0", "--port", sim.Port(), "--timeout",
                              "50"});
    EXPECT_EQ(r.status, 2) << Describe(r);
    std::vector<std::string> lines = Lines(r.out);
    // Six lines: three failed cycles, the reopen pair, then cycle 4, whose missing count goes on
    // to 4 across the reopen.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    for (int i : {0, 1, 2, 5}) {
        int cycle = i < 3 ? i + 1 : 4;
        std::regex expected("cycle " + std::to_string(cycle) + R"( \(\d+ ms\) 09AA=- \(failed: no reply\) \[good 0, )" +
                            "missing " + std::to_string(cycle) + R"(, rejected 0\])");
        EXPECT_TRUE(std::regex_match(lines[i], expected)) << lines[i];
    }
    EXPECT_EQ(lines[3], "port lost: reopening");
    EXPECT_EQ(lines[4], "port back");
    // Four cycles of four attempts make 16; the reopen sends nothing to station 9.
    EXPECT_EQ(sim.RequestsByStation()[9], 4 * 4);
}

// The trace of a read (a good station and a silent one) and of a write,
// line for line against the simulator's own log of the same frames.
TEST(QorctlTrace, ShowsEveryFrameTheSimulatorSaw) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    std::string traceFile = (sim.Folder() / "trace.txt").string();
    // The read writes its trace to a file and the write, with --trace, to stderr. Both are
    // gathered below in the order the simulator logged them.
    ProcessResult read = Qorctl({"read", "01CA", "09AA", "--port", sim.Port(), "--timeout", "300",
                                 "--trace-file", traceFile});
    EXPECT_EQ(read.status, 2) << Describe(read);
    EXPECT_EQ(read.out, "GATE  KIND  VALUE  RESULT\n01CA  byte  90     0 ok\n09AA  byte  -      2 failed: no reply\n");
    ProcessResult write = Qorctl({"write", "12BA=85", "--port", sim.Port(), "--timeout", "300", "--trace"});
    EXPECT_EQ(write.status, 0) << Describe(write);

    // Time since start in ms, direction, frame, what it says.
    const std::regex traceLine(R"( *\d+\.\d{3} (->|<-) (\S+)  (.*))");
    std::vector<std::string> traced;
    std::vector<std::string> described;
    // Keeps each trace line twice: direction and frame for the comparison with the simulator's
    // log, and with its description for the checks below. Lines that do not match, such as the
    // driver's messages, are skipped.
    auto collect = [&](const std::string &text) {
        for (const std::string &l : Lines(text)) {
            std::smatch m;
            if (!std::regex_match(l, m, traceLine)) continue;
            traced.push_back(m[1].str() + " " + m[2].str());
            described.push_back(m[1].str() + " " + m[2].str() + "  " + m[3].str());
        }
    };
    std::ifstream in(traceFile);
    std::stringstream fromFile;
    fromFile << in.rdbuf();
    collect(fromFile.str());
    // readFrames splits the collected lines into the read's and the write's.
    size_t readFrames = traced.size();
    collect(write.err);

    // Frames holds every frame of both runs, so neither trace may miss or add one.
    EXPECT_EQ(traced, sim.Frames());
    const std::string station1 = "s@@@@@@@A@@@@EJ@@OBCG@@@@@@@@@@@@@@@@@@HAOKe";
    const std::string silent = "-> s@I@@B@@@MGe  station 9, data query";
    // Station 9 gets four data queries and no reply.
    EXPECT_EQ(std::vector<std::string>(described.begin(), described.begin() + readFrames),
              (std::vector<std::string>{
                  "-> s@A@@B@@@MOe  station 1, data query",
                  "<- " + station1 + "  station 1, status 00, groups 00 00 5A 00 F2 37 00 00 00 00 00 00 00 00 00 81",
                  silent, silent, silent, silent}));
    // Writing 85 (0x55) to 12BA first asks for the mask, then the data, then sends group A from
    // the data reply with the new group B, and gets the groups back.
    EXPECT_EQ(std::vector<std::string>(described.begin() + readFrames, described.end()),
              (std::vector<std::string>{
                  "-> s@L@@@@@@ODe  station 12, mask query",
                  "<- s@@@@@@@L@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@ODe  station 12, status 00, groups 00 00 00 00 00 00 "
                  "00 00 00 00 00 00 00 00 00 00",
                  "-> s@L@@B@@@MDe  station 12, data query",
                  "<- s@@@@@@@L@A@B@C@D@E@F@G@H@I@J@K@L@M@N@OA@FLe  station 12, status 00, groups 01 02 03 04 05 06 07 "
                  "08 09 0A 0B 0C 0D 0E 0F 10",
                  // Group A comes from the data reply (its mask byte is 0).
                  "-> s@L@BB@@@@AEEGLe  station 12, write of 2 groups: 01 55",
                  "<- s@@@@@@@L@AEE@C@D@E@F@G@H@I@J@K@L@M@N@OA@AIe  station 12, status 00, groups 01 55 03 04 05 06 07 "
                  "08 09 0A 0B 0C 0D 0E 0F 10"}));
}

// With --trace the device is qorctl's own: it must carry the rate and
// stop bits the driver set, not what it had (the simulator leaves its
// pseudo-terminal at 38400 baud, one stop bit).
struct LineCase {
    // Options added to watch, and the speed constant and stop-bit setting the device must then
    // carry.
    std::vector<std::string> options;
    speed_t speed;
    bool twoStopBits;
};

class QorctlTraceLine : public testing::TestWithParam<LineCase> {};

TEST_P(QorctlTraceLine, TheDeviceGetsTheDriversSettings) {
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    std::vector<std::string> args = {kQorctl, "watch", "01CA", "--interval", "100", "--count", "10000", "--port",
                                     sim.Port(), "--timeout", "300", "--trace-file",
                                     (sim.Folder() / "trace.txt").string()};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    BackgroundProcess watch;
    ASSERT_TRUE(watch.Start(args, (sim.Folder() / "watch.err").string()));
    std::string line;
    // The first line shows the driver set up the line and read through it before the device is
    // examined.
    ASSERT_TRUE(watch.ReadLine(&line, std::chrono::seconds(30)));
    EXPECT_NE(line.find("01CA=90 [good 1,"), std::string::npos) << line;
    // qorctl holds the device exclusively; root may look all the same.
    int fd = open(sim.Port().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "the device cannot be looked at while qorctl holds it (not root)";
    termios settings{};
    ASSERT_EQ(tcgetattr(fd, &settings), 0);
    close(fd);
    // cfgetospeed returns a B constant, compared with the case's.
    EXPECT_EQ(cfgetospeed(&settings), GetParam().speed);
    // CSTOPB set means two stop bits.
    EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, GetParam().twoStopBits);
    watch.Stop();
}

INSTANTIATE_TEST_SUITE_P(Rates, QorctlTraceLine,
                         testing::Values(LineCase{{"--baud", "1200", "--stop-bits", "2"}, B1200, true},
                                         LineCase{{"--baud", "19200", "--stop-bits", "1"}, B19200, false},
                                         // The driver's defaults: 9600, code 1 sent as two.
                                         LineCase{{}, B9600, true}));

// A program of the machine by name ("" when it is not installed).
std::string FindProgram(const std::string &name) {
    // Searches PATH, then /usr/sbin and /sbin, in order; empty entries are skipped and the first
    // executable candidate wins.
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::istringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// A TCP port on the loopback that nothing listens on just now.
int FreeLoopbackPort() {
    // Port 0 in the zeroed address lets bind choose; the result is -1 when bind or getsockname
    // fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A remote port as in the field: the simulator's line served by ser2net on
// the loopback, reached through socat's pseudo-terminal behind a link.
// watch reads through it; when the link drops (socat ends) it reports the
// port lost, and when socat is back under the same link it goes on.
TEST(QorctlRemote, WatchThroughSer2netAndSocatComesBackAfterTheLinkDrops) {
    std::string ser2net = FindProgram("ser2net");
    std::string socat = FindProgram("socat");
    if (ser2net.empty() || socat.empty()) GTEST_SKIP() << "ser2net and socat are not installed";
    Simulator sim(kStations);
    ASSERT_TRUE(sim.Started());
    int tcpPort = FreeLoopbackPort();
    // A failed lookup gives -1, which this rejects.
    ASSERT_GT(tcpPort, 0);
    // ser2net listens on the chosen loopback port and connects to the simulator's pseudo-terminal.
    std::filesystem::path config = sim.Folder() / "ser2net.yaml";
    std::ofstream(config) << "connection: &optolink\n"
                             "  accepter: tcp(nodelay=true),127.0.0.1,"
                          << tcpPort << "\n  connector: serialdev," << sim.Port()
                          << ",9600n82,local\n"
                             "  options:\n"
                             "    kickolduser: true\n"
                             "    chardelay: false\n";
    BackgroundProcess server;
    ASSERT_TRUE(server.Start({ser2net, "-n", "-c", config.string(), "-P", (sim.Folder() / "ser2net.pid").string()},
                             (sim.Folder() / "ser2net.err").string()));
    std::filesystem::path link = sim.Folder() / "optolink";
    // Each attempt starts socat and waits up to 20 × 10 ms for its link; with no link, socat is
    // stopped and started again, up to 50 times. A Start that fails ends the lambda at once.
    auto startSocat = [&](BackgroundProcess &process) {
        std::error_code ignored;
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (!process.Start({socat, "pty,link=" + link.string() + ",rawer",
                                "tcp:127.0.0.1:" + std::to_string(tcpPort) + ",nodelay"},
                               (sim.Folder() / "socat.err").string()))
                return false;
            // ser2net may not listen yet: socat then ends at once.
            for (int wait = 0; wait < 20; ++wait) {
                if (std::filesystem::exists(link, ignored)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            process.Stop();
        }
        return false;
    };
    // In a unique_ptr so that reset below ends socat through its destructor's Stop while the test
    // goes on.
    auto socatFirst = std::make_unique<BackgroundProcess>();
    ASSERT_TRUE(startSocat(*socatFirst));

    BackgroundProcess watch;
    // Two gates a cycle, read through socat's link with a 200 ms time-out.
    ASSERT_TRUE(watch.Start({kQorctl, "watch", "01CA", "12AA", "--interval", "100", "--count", "10000", "--port",
                             link.string(), "--timeout", "200"},
                            (sim.Folder() / "watch.err").string()));
    std::vector<std::string> lines;
    auto next = [&](std::string *line) {
        bool got = watch.ReadLine(line, std::chrono::seconds(30));
        if (got) lines.push_back(*line);
        return got;
    };
    auto describe = [&] {
        std::string text;
        for (const std::string &l : lines) text += l + "\n";
        return text;
    };
    // good demands 01CA at 90 and 12AA at 1, group A of station 12.
    const std::regex good(R"(cycle \d+ \(\d+ ms\) 01CA=90 \[good \d+, missing \d+, rejected 0\] 12AA=1 .*)");
    std::string line;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(next(&line)) << describe();
        ASSERT_TRUE(std::regex_match(line, good)) << describe();
    }

    socatFirst.reset();  // the link drops
    // Until it notices, a cycle shows good values or the failure, never an
    // old value for a failed read.
    const std::regex goodOrFailed(
        R"(cycle \d+ \(\d+ ms\) 01CA=(90|- \(failed: no reply\)) \[[^\]]*\] 12AA=(1|- \(failed: no reply\)) \[.*)");
    while (next(&line) && line != "port lost: reopening")
        ASSERT_TRUE(std::regex_match(line, goodOrFailed)) << describe();
    ASSERT_EQ(line, "port lost: reopening") << describe();

    BackgroundProcess socatAgain;
    // A new socat makes the link again at the same path; watch must then report "port back" and
    // read good values.
    ASSERT_TRUE(startSocat(socatAgain));
    ASSERT_TRUE(next(&line)) << describe();
    EXPECT_EQ(line, "port back") << describe();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(next(&line)) << describe();
        EXPECT_TRUE(std::regex_match(line, good)) << describe();
    }
    // The other processes end in their destructors in reverse order, the simulator last.
    watch.Stop();
}

}  // namespace
