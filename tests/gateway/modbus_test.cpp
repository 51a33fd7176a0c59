// doved-gateway as a Modbus TCP server between clients no one here wrote
// (Debian's mbpoll and pymodbus) and the station simulator: each table
// read, a byte, a bit and a block written and found in the station's
// image, the exceptions, clients at once, a client that leaves mid-request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/qorctl/process.h"
#include "tools/optolink-sim/optolink_sim.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

optolink_sim::StationImage Image(std::vector<uint8_t> groups) {
    optolink_sim::StationImage image;
    for (size_t i = 0; i < groups.size() && i < 16; ++i) image.groups[i] = groups[i];
    return image;
}

std::vector<uint8_t> Groups(const optolink_sim::Simulator &sim, int station) {
    auto image = sim.Station(station);
    if (!image) return {};
    return std::vector<uint8_t>(image->groups, image->groups + 16);
}

// Station 5: group C 0x5A (90; suffixes 1, 3, 4 and 6 set), E and F the
// compound -1237. Station 6: group A 0x11.
const std::vector<uint8_t> kStation5 = {0x00, 0x00, 0x5A, 0x00, 0xF2, 0x37};
const std::vector<uint8_t> kStation6 = {0x11};

// Frames that write: a mask query ("s@E@@A..."), a block write frame.
int WritesFor(const optolink_sim::Simulator &sim, const std::string &station) {
    int count = 0;
    for (const std::string &frame : sim.Received()) count += frame.rfind("s@" + station, 0) == 0 && frame.compare(4, 2, "@B") != 0;
    return count;
}

class ModbusTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/doved-gateway-modbus-XXXXXX";
        dir_ = mkdtemp(pattern);
        sim_ = optolink_sim::Simulator::Start(optolink_sim::Options{});
        ASSERT_NE(sim_, nullptr);
        sim_->SetStation(5, Image(kStation5));
        sim_->SetStation(6, Image(kStation6));
        port_ = FreeLoopbackPort();
    }

    void TearDown() override {
        if (gateway_.Pid() > 0) gateway_.Stop();
        if (HasFailure() || getenv("GATEWAY_TEST_LOG") != nullptr) std::printf("--- gateway log\n%s---\n", Log().c_str());
        for (const char *file : {"/gateway.toml", "/gateway.log"}) std::remove((dir_ + file).c_str());
        rmdir(dir_.c_str());
    }

    std::string Log() {
        std::ifstream log(dir_ + "/gateway.log");
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    // Station 5 polled every 300 ms, station 6 every 5 s (its reads go to
    // the bus unless one came just before).
    void StartGateway(const std::string &portExtra = "") {
        std::ofstream(dir_ + "/gateway.toml")
            << "name = \"t\"\n[modbus]\nlisten = \"127.0.0.1:" << port_ << "\"\n[[port]]\nname = \"" << sim_->PortPath()
            << "\"\nid = \"line\"\ntimeout_ms = 300\npoll_ms = 300\nprobe_ms = 5000\n" << portExtra
            << "[[port.gate]]\naddress = \"05CA\"\n[[port.gate]]\naddress = \"06AA\"\npoll_ms = 5000\n";
        ASSERT_TRUE(gateway_.Start({DOVED_GATEWAY_PATH, "--config", dir_ + "/gateway.toml"}, dir_ + "/gateway.log"));
        for (int i = 0; i < 100; ++i) {
            const int fd = Connect(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the gateway does not listen";
    }

    // pymodbus, one answer line per request (tests/gateway/modbus_client.py).
    std::vector<std::string> Py(const std::vector<std::string> &requests) {
        std::vector<std::string> argv = {"/usr/bin/python3", MODBUS_CLIENT_PY, "127.0.0.1", std::to_string(port_)};
        argv.insert(argv.end(), requests.begin(), requests.end());
        ProcessResult result = RunProcess(argv, {}, {}, std::chrono::seconds(60));
        EXPECT_EQ(result.status, 0) << result.err;
        return Lines(result.out);
    }

    // Asks until the answer is the one expected (a poll brings a change at
    // the station into the cache); the last answer.
    std::string PyUntil(const std::string &request, const std::string &expected) {
        std::string answer;
        for (int i = 0; i < 50 && answer != expected; ++i) {
            std::vector<std::string> lines = Py({request});
            answer = lines.empty() ? "" : lines.front();
            if (answer != expected) std::this_thread::sleep_for(100ms);
        }
        return answer;
    }

    // mbpoll once (values after the host write); its values as "[REF]: VALUE" lines, or its error line.
    std::vector<std::string> Mbpoll(const std::vector<std::string> &arguments, const std::vector<std::string> &values = {}) {
        std::vector<std::string> argv = {"/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(port_), "-1", "-o", "5"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back("127.0.0.1");
        argv.insert(argv.end(), values.begin(), values.end());
        ProcessResult result = RunProcess(argv, {}, {}, std::chrono::seconds(60));
        std::vector<std::string> lines;
        for (std::string line : Lines(result.out + result.err)) {
            if (line.rfind("[", 0) == 0 || line.find("failed") != std::string::npos || line.rfind("Written", 0) == 0) {
                for (char &c : line) c = c == '\t' ? ' ' : c;
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::string dir_;
    int port_ = 0;
    std::unique_ptr<optolink_sim::Simulator> sim_;
    BackgroundProcess gateway_;
};

TEST_F(ModbusTest, MbpollReadsEachTable) {
    StartGateway();
    // The addressing mbpoll users know: references from 1.
    EXPECT_THAT(Mbpoll({"-a", "5", "-r", "1", "-c", "6"}),
                ElementsAre("[1]:  0", "[2]:  0", "[3]:  90", "[4]:  0", "[5]:  242", "[6]:  55"));
    // Coils 16 to 23 (references 17 to 24): group C, suffix 0 first.
    EXPECT_THAT(Mbpoll({"-a", "5", "-t", "0", "-r", "17", "-c", "8"}),
                ElementsAre("[17]:  0", "[18]:  1", "[19]:  0", "[20]:  1", "[21]:  1", "[22]:  0", "[23]:  1", "[24]:  0"));
    // Input register 4 (reference 5): the compound value of E and F.
    EXPECT_THAT(Mbpoll({"-a", "5", "-t", "3", "-r", "5", "-c", "1"}), ElementsAre("[5]:  64299 (-1237)"));
    EXPECT_THAT(Mbpoll({"-a", "6", "-r", "1", "-c", "2"}), ElementsAre("[1]:  17", "[2]:  0"));
    EXPECT_THAT(Mbpoll({"-a", "5", "-t", "1", "-r", "1", "-c", "1"}),
                ElementsAre(testing::HasSubstr("Illegal function")));
    EXPECT_THAT(Mbpoll({"-a", "9", "-r", "1", "-c", "1"}), ElementsAre(testing::HasSubstr("Gateway path unavailable")));
}

TEST_F(ModbusTest, WritesOfAByteABitAndABlockReachTheStation) {
    StartGateway();
    // Register 3 is group D; coil 31 its suffix 7 (0x01), coil 24 suffix 0 (0x80).
    EXPECT_THAT(Py({"w6:5:3:33"}), ElementsAre("ok"));
    EXPECT_EQ(Groups(*sim_, 5)[3], 33);
    EXPECT_THAT(Py({"w5:5:24:1", "w5:5:31:0", "r3:5:3:1", "r1:5:24:8"}),
                ElementsAre("ok", "ok", "ok 160", "ok 1 0 1 0 0 0 0 0"));
    EXPECT_EQ(Groups(*sim_, 5)[3], 0xA0);
    // A bit written with function 15 alone.
    EXPECT_THAT(Py({"w15:5:31:1", "r3:5:3:1"}), ElementsAre("ok", "ok 161"));
    // mbpoll writes a block from reference 1 (register 0).
    EXPECT_THAT(Mbpoll({"-a", "5", "-r", "1"}, {"1", "2", "250"}), ElementsAre("Written 3 references."));
    std::vector<uint8_t> expected = kStation5;
    expected.resize(16);
    expected[0] = 1, expected[1] = 2, expected[2] = 250, expected[3] = 161;
    EXPECT_EQ(Groups(*sim_, 5), expected);
    // What the cache gives right after a write is what was written.
    EXPECT_THAT(Py({"w6:5:2:77", "r3:5:0:4"}), ElementsAre("ok", "ok 1 2 77 161"));
    // Station 6 was never written.
    EXPECT_EQ(Groups(*sim_, 6)[0], 0x11);
}

TEST_F(ModbusTest, ExceptionsAndNothingRefusedReachesTheBus) {
    StartGateway();
    struct Case {
        std::string request, answer;
    };
    const Case refused[] = {
        {"r2:5:0:1", "exception 1"},        // no discrete inputs
        {"w15:5:0:1,1", "exception 1"},     // several coils at once
        {"w6:5:3:256", "exception 3"},      // not a byte
        {"w6:5:16:1", "exception 2"},       // no group Q
        {"w16:5:2:1,2", "exception 2"},     // a block starts at group A
        {"w16:5:0:1,2,300", "exception 3"},
        {"w16:5:0:" + std::string("1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"), "exception 2"},  // 17 groups
        {"w5:5:128:1", "exception 2"},
        {"r3:5:10:7", "exception 2"},
        {"r1:5:120:9", "exception 2"},
        {"r4:5:3:1", "exception 2"},        // odd: no compound value starts there
        {"r4:5:0:1", "exception 2"},        // group A carries none
        {"r4:5:2:2", "exception 2"},        // reaches register 3
        {"r3:7:0:1", "exception 10"},       // no station 7 configured
        {"w6:105:0:1", "exception 10"},
    };
    std::vector<std::string> requests, answers;
    for (const Case &c : refused) {
        requests.push_back(c.request);
        answers.push_back(c.answer);
    }
    EXPECT_EQ(Py(requests), answers);
    EXPECT_EQ(WritesFor(*sim_, "E"), 0);
    std::vector<uint8_t> expected = kStation5;
    expected.resize(16);
    EXPECT_EQ(Groups(*sim_, 5), expected);

    // The station's own trouble: invalid compound data (flag nibble
    // without its 4 bit), field equipment, silence.
    std::vector<uint8_t> groups = kStation5;
    groups[4] = 0xB2;
    sim_->SetStation(5, Image(groups));
    ASSERT_EQ(PyUntil("r3:5:4:1", "ok 178"), "ok 178");
    EXPECT_THAT(Py({"r4:5:4:1", "r3:5:2:1"}), ElementsAre("exception 4", "ok 90"));
    optolink_sim::Response fault;
    fault.fieldFault = true;
    sim_->SetDefaultResponse(5, fault);
    // Refused by a poll or by the read itself: no image to answer from.
    EXPECT_EQ(PyUntil("r3:5:0:1", "exception 4"), "exception 4");
    EXPECT_THAT(Py({"r1:5:0:1", "r4:5:4:1"}), ElementsAre("exception 4", "exception 4"));
    optolink_sim::Response silent;
    silent.silent = true;
    sim_->SetDefaultResponse(6, silent);
    // (A write that was not answered leaves the station's image unknown:
    // the read after it asks the station.)
    EXPECT_THAT(Py({"w6:6:0:5", "w16:6:0:5", "w5:6:0:1", "r3:6:0:1"}),
                ElementsAre("exception 11", "exception 11", "exception 11", "exception 11"));
    EXPECT_EQ(Groups(*sim_, 6)[0], 0x11);
}

TEST_F(ModbusTest, TwoClientsAtOnceWhileTheGatewayPolls) {
    StartGateway();
    // One client keeps to station 5 (its cache), the other writes station
    // 6 and reads it back: its writes, and the reads after them, go to the
    // bus, between the polls.
    std::vector<std::string> five, six, sixAnswers;
    for (int i = 0; i < 40; ++i) {
        five.push_back("r3:5:2:1");
        five.push_back("r4:5:4:1");
    }
    for (int i = 0; i < 20; ++i) {
        six.push_back("w6:6:1:" + std::to_string(i));
        six.push_back("r3:6:0:2");
        sixAnswers.push_back("ok");
        sixAnswers.push_back("ok 17 " + std::to_string(i));
    }
    auto first = std::async(std::launch::async, [&] { return Py(five); });
    auto second = std::async(std::launch::async, [&] { return Py(six); });
    const std::vector<std::string> a = first.get(), b = second.get();
    ASSERT_EQ(a.size(), 80u);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], i % 2 == 0 ? "ok 90" : "ok 64299") << i;
    EXPECT_EQ(b, sixAnswers);
    EXPECT_EQ(Groups(*sim_, 6)[1], 19);
}

TEST_F(ModbusTest, ClientsThatLeaveMidRequestHurtNoOne) {
    // Station 6 is silent from the start: nothing of it is cached, and a
    // read of it holds the bus for four attempts.
    optolink_sim::Response silent;
    silent.silent = true;
    sim_->SetDefaultResponse(6, silent);
    StartGateway();
    // Read holding register 0 of unit 6, sent whole, and the client gone
    // while the worker asks the station; then a request cut in its header,
    // then one cut after its header.
    const std::string read6("\x00\x01\x00\x00\x00\x06\x06\x03\x00\x00\x00\x01", 12);
    for (size_t cut : {read6.size(), size_t{4}, size_t{8}}) {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, read6.data(), cut, 0), static_cast<ssize_t>(cut));
        if (cut == read6.size()) std::this_thread::sleep_for(100ms);  // the request is on its way to the bus
        close(fd);
    }
    // Header and length that disagree: the connection is dropped, nothing
    // answered.
    {
        const int fd = Connect(port_);
        const std::string bad("\x00\x02\x00\x00\x00\x09\x05\x03\x00\x00\x00\x01", 12);
        ASSERT_EQ(send(fd, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
        char reply[64];
        EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 0);
        close(fd);
    }
    // The others are served as before, the bus too; station 6 is read
    // once it answers.
    sim_->SetDefaultResponse(6, optolink_sim::Response{});
    EXPECT_THAT(Py({"r3:5:2:1", "r3:6:0:1", "w6:5:3:9"}), ElementsAre("ok 90", "ok 17", "ok"));
    EXPECT_EQ(Groups(*sim_, 5)[3], 9);
    EXPECT_THAT(Log(), testing::HasSubstr(" gone while its request waited for the bus\n"));
    EXPECT_THAT(Log(), testing::HasSubstr(" dropped: a request whose header does not match its length\n"));
    EXPECT_EQ(kill(gateway_.Pid(), 0), 0);
    EXPECT_EQ(gateway_.Stop(), 0);
}

TEST_F(ModbusTest, RequestsAsTheyCrossTheConnection) {
    StartGateway();
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    auto exchange = [&](const std::string &request) {
        EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        char reply[300];
        const ssize_t got = recv(fd, reply, sizeof reply, 0);
        return std::string(reply, got > 0 ? static_cast<size_t>(got) : 0);
    };
    const std::string S("\x00", 1);  // a zero byte
    struct Case {
        std::string request, reply;
    } cases[] = {
        // Read groups C and D of unit 5.
        {S + "\x01" + S + S + S + "\x06\x05\x03" + S + "\x02" + S + "\x02",
         S + "\x01" + S + S + S + "\x07\x05\x03\x04" + S + "\x5A" + S + S},
        // Functions libmodbus does not know, with data after them (diagnostics,
        // device identification): illegal function, and the connection stays
        // in step.
        {S + "\x02" + S + S + S + "\x06\x05\x08" + S + S + "\x12\x34", S + "\x02" + S + S + S + "\x03\x05\x88\x01"},
        {S + "\x03" + S + S + S + "\x05\x05\x2B\x0E\x01" + S, S + "\x03" + S + S + S + "\x03\x05\xAB\x01"},
        // Read coil 19 (gate 05C3) of unit 5.
        {S + "\x04" + S + S + S + "\x06\x05\x01" + S + "\x13" + S + "\x01", S + "\x04" + S + S + S + "\x04\x05\x01\x01\x01"},
    };
    for (const Case &c : cases) EXPECT_EQ(exchange(c.request), c.reply);
    close(fd);
}

TEST(ModbusProgram, CheckNamesModbusProblems) {
    char pattern[] = "/tmp/doved-gateway-mbcheck-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string file = dir + "/bad.toml";
    std::ofstream(file) << "name = \"t\"\n[modbus]\nlisten = \"0.0.0.0\"\nport = 502\n"
                           "[[port]]\nname = \"ttyS0\"\n[[port.gate]]\naddress = \"05CA\"\n"
                           "[[port]]\nname = \"ttyS1\"\nunit_offset = 0\n[[port.gate]]\naddress = \"05AA\"\n"
                           "[[port]]\nname = \"ttyS2\"\nunit_offset = 300\n[[port.gate]]\naddress = \"01AA\"\n";
    ProcessResult bad = RunProcess({DOVED_GATEWAY_PATH, "--check", "--config", file});
    EXPECT_EQ(bad.status, 64);
    EXPECT_THAT(Lines(bad.err),
                testing::UnorderedElementsAre(
                    file + ":3: modbus.listen: \"0.0.0.0\": is not host:port (e.g. 0.0.0.0:502)",
                    file + ":4: modbus.port: unknown key", file + ":16: port.unit_offset: 300 is not 0 to 254",
                    file + ":9: port.unit_offset: station 5 would be unit 5, already station 5 of the port on line 5"));
    std::ofstream(file) << "name = \"t\"\n[modbus]\nlisten = \"[::1]:1502\"\n"
                           "[[port]]\nname = \"ttyS0\"\n[[port.gate]]\naddress = \"05CA\"\n"
                           "[[port]]\nname = \"ttyS1\"\nunit_offset = 100\n[[port.gate]]\naddress = \"05AA\"\n";
    ProcessResult good = RunProcess({DOVED_GATEWAY_PATH, "--check", "--config", file});
    EXPECT_EQ(good.status, 0) << good.err;
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

}  // namespace
