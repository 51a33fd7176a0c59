// doved-gateway as a process between a real broker (mosquitto) and the
// station simulator: the retained tree, values and writes, silent and
// faulty stations, a pulled port, a restarted broker, bad requests, stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/gateway/mqtt_fixture.h"
#include "tools/doved-gateway/json.h"
#include "tests/qorctl/process.h"
#include "tests/support/sim_fixture.h"
#include "tools/optolink-sim/optolink_sim.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string P = "dupline/t";

// A payload with its time replaced by T, so that it compares as a literal.
std::string NoTime(const std::string &payload) {
    // The pattern matches only a UTC time with exactly three fraction digits; any other form, or
    // "time":null, is left untouched, so the payload then differs from its expected literal. It is
    // static, so it is compiled once for all calls.
    static const std::regex time("\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\"");
    // Every match is replaced, quotes included, so expected strings carry a bare T where the time
    // was.
    return std::regex_replace(payload, time, "\"time\":T");
}

// Comparisons are whole-string equality after NoTime, so key order matters: Good("90") gives
// {"value":90,"quality":"good","time":T}.
std::string Good(const std::string &value) { return "{\"value\":" + value + ",\"quality\":\"good\",\"time\":T}"; }
// With no value there is no read time either, so Bad("null", e) ends in "time":null, which NoTime
// leaves alone. Bad("90","port_lost") ends in "time":T.
std::string Bad(const std::string &value, const std::string &error) {
    return "{\"value\":" + value + ",\"quality\":\"bad\",\"error\":\"" + error + "\",\"time\":" +
           (value == "null" ? "null" : "T") + "}";
}

// The lambda captures expected by value, so the predicate stays valid after the caller's string is
// gone.
auto WithoutTime(const std::string &expected) {
    return [expected](const std::string &payload) { return NoTime(payload) == expected; };
}

// At most 16 groups are copied; any group past the vector keeps whatever StationImage's own
// initialiser gives it.
optolink_sim::StationImage Image(std::vector<uint8_t> groups) {
    optolink_sim::StationImage image;
    for (size_t i = 0; i < groups.size() && i < 16; ++i) image.groups[i] = groups[i];
    return image;
}

// Station 5: group C 0x5A (90, bit 4 set), E and F the compound -1237.
const std::vector<uint8_t> kStation5 = {0x00, 0x00, 0x5A, 0x00, 0xF2, 0x37};
// Only group A is set: 0x11 is 17, the value the six gate is expected to publish.
const std::vector<uint8_t> kStation6 = {0x11};

// The data queries the simulator received for a station, e.g. "s@F@@B" for 6.
int QueriesFor(const optolink_sim::Simulator &sim, const std::string &prefix) {
    int count = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, so each frame counts at most once.
    for (const std::string &frame : sim.Received()) count += frame.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// Each test gets its own broker, temporary directory and simulator with stations 5 and 6 behind a
// link; the gateway itself is started by the test.
class GatewayTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.Start()) << "mosquitto did not start";
        char pattern[] = "/tmp/doved-gateway-test-XXXXXX";
        // mkdtemp fills in the XXXXXX of the local array; dir_ keeps a copy of the result.
        dir_ = mkdtemp(pattern);
        sim_ = StartSimulator();
        ASSERT_NE(sim_, nullptr);
        // The link must exist before the gateway starts, since every Config names dir_/line as the
        // port.
        PointLinkAt(*sim_);
    }

    void TearDown() override {
        // The gateway is stopped before its log is read, so the printed log is complete.
        if (gateway_.Pid() > 0) gateway_.Stop();
        // The log is shown on any failure, or always when GATEWAY_TEST_LOG is set to any value.
        if (HasFailure() || getenv("GATEWAY_TEST_LOG") != nullptr) {
            std::ifstream log(dir_ + "/gateway.log");
            std::stringstream text;
            text << log.rdbuf();
            std::printf("--- gateway log\n%s---\n", text.str().c_str());
        }
        // Only these four names are removed; rmdir then fails quietly if the test left anything
        // else behind.
        for (const char *file : {"/line", "/line.new", "/gateway.toml", "/gateway.log"}) std::remove((dir_ + file).c_str());
        rmdir(dir_.c_str());
    }

    std::unique_ptr<optolink_sim::Simulator> StartSimulator() {
        // Start returns null when the simulator cannot start; stations are set only on one that
        // runs.
        auto sim = optolink_sim::Simulator::Start(optolink_sim::Options{});
        if (sim) {
            sim->SetStation(5, Image(kStation5));
            sim->SetStation(6, Image(kStation6));
        }
        return sim;
    }

    // The port is configured by a link, as a /dev/serial/by-id path is.
    void PointLinkAt(const optolink_sim::Simulator &sim) {
        const std::string next = dir_ + "/line.new";
        // symlink refuses an existing name, so a leftover line.new from an earlier repoint is
        // removed first.
        std::remove(next.c_str());
        ASSERT_EQ(symlink(sim.PortPath().c_str(), next.c_str()), 0);
        // rename replaces the old link in one step, so the gateway never finds the name missing
        // while it is repointed.
        ASSERT_EQ(rename(next.c_str(), (dir_ + "/line").c_str()), 0);
    }

    // portExtra lands inside [[port]] before its gates and mqttExtra inside [mqtt] before
    // keepalive, so their keys belong to those tables. The timings are ones tests rely on: 300 ms
    // reply timeout, 200 ms polls, 2000 ms probes of an offline station. temp and six have no
    // writable key, which the malformed-request cases use.
    std::string Config(const std::string &portExtra = "", const std::string &mqttExtra = "") {
        return "name = \"t\"\n[mqtt]\nport = " + std::to_string(broker_.Port()) + "\n" + mqttExtra +
               "keepalive = 5\n[[port]]\nname = \"" + dir_ + "/line\"\nid = \"line\"\ntimeout_ms = 300\n" +
               "poll_ms = 200\nprobe_ms = 2000\n" + portExtra +
               "[[port.gate]]\naddress = \"05CA\"\nname = \"byte\"\nwritable = true\n"
               "[[port.gate]]\naddress = \"05C3\"\nname = \"bit\"\nwritable = true\n"
               "[[port.gate]]\naddress = \"05EC\"\nname = \"temp\"\n"
               "[[port.gate]]\naddress = \"05AA:4\"\nname = \"block\"\nwritable = true\n"
               "[[port.gate]]\naddress = \"06AA\"\nname = \"six\"\n";
    }

    void StartGateway(const std::string &config) {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // gateway reads the file.
        std::ofstream(dir_ + "/gateway.toml") << config;
        ASSERT_TRUE(gateway_.Start({DOVED_GATEWAY_PATH, "--config", dir_ + "/gateway.toml"}, dir_ + "/gateway.log"));
    }

    // The gateway up with every gate read once.
    void StartAndSettle(const std::string &config = "") {
        StartGateway(config.empty() ? Config() : config);
        // The subscription is made after the start, yet still sees earlier values because the
        // gateway's publications are retained.
        Subscriber watch(broker_.Port(), P + "/#");
        // six and temp stand for stations 6 and 5, so both stations have been read once.
        ASSERT_FALSE(watch.WaitFor(P + "/gate/six", WithoutTime(Good("17"))).topic.empty()) << "no first values";
        ASSERT_FALSE(watch.WaitFor(P + "/gate/temp", WithoutTime(Good("-1237"))).topic.empty());
    }

    // Lines of the gateway's log that hold the text.
    int CountInLog(const std::string &text) {
        std::ifstream log(dir_ + "/gateway.log");
        int count = 0;
        // Lines are counted, not occurrences: a line holding the text twice adds 1.
        for (std::string line; std::getline(log, line);) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    Broker broker_;
    std::string dir_;
    std::unique_ptr<optolink_sim::Simulator> sim_;
    BackgroundProcess gateway_;
};

// The gateway is settled first, so a later subscriber should find every topic already retained.
TEST_F(GatewayTest, RetainedTreeAfterStart) {
    StartAndSettle();
    // A subscriber that comes later gets the whole tree from the broker.
    Subscriber late(broker_.Port(), P + "/#");
    ASSERT_FALSE(late.WaitFor(P + "/gate/temp", WithoutTime(Good("-1237"))).topic.empty());
    // The wait lets the rest of the retained tree arrive after the first awaited topic.
    std::this_thread::sleep_for(200ms);
    // What the broker handed over on subscribing is retained (the first
    // message of each topic; later ones are live); the state of each is its
    // latest message (a moment's stale state on a loaded machine aside).
    std::map<std::string, std::string> tree;
    for (const Message &message : late.Messages()) {
        // Only the first message of a topic came from the broker's store; later ones are live
        // publications.
        if (tree.count(message.topic) == 0) {
            EXPECT_TRUE(message.retained) << message.topic;
        }
        // A stale payload replaces nothing already recorded, so a passing stale moment does not
        // hide the good state; it is kept only as a topic's first message.
        if (message.payload.find("\"quality\":\"stale\"") == std::string::npos || tree.count(message.topic) == 0)
            tree[message.topic] = NoTime(message.payload);
    }
    // Exactly these nine topics: any extra topic fails the match, and the port counters must show
    // no unanswered or rejected queries.
    EXPECT_THAT(tree, testing::UnorderedElementsAre(
                          testing::Pair(P + "/status", "online"),
                          testing::Pair(P + "/port/line", testing::MatchesRegex(
                                                              "\\{\"state\":\"open\",\"polls\":[0-9]+,\"good\":[0-9]+,"
                                                              "\"no_reply\":0,\"rejected\":0,\"sweep_ms\":[0-9]+\\}")),
                          testing::Pair(P + "/station/line/05", "online"), testing::Pair(P + "/station/line/06", "online"),
                          testing::Pair(P + "/gate/byte", Good("90")), testing::Pair(P + "/gate/bit", Good("1")),
                          testing::Pair(P + "/gate/temp", Good("-1237")),
                          testing::Pair(P + "/gate/block", Good("[0,0,90,0]")), testing::Pair(P + "/gate/six", Good("17"))));
    // One exchange per station per poll: every frame the line carried was
    // a data query of station 5 or 6.
    for (const std::string &frame : sim_->Received())
        EXPECT_TRUE(frame == "s@E@@B@@@MKe" || frame.rfind("s@F@@B@@@", 0) == 0) << frame;
}

TEST_F(GatewayTest, ChangeAtStationReachesSubscriber) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/gate/#");
    std::vector<uint8_t> groups = kStation5;
    // 0x7B is 123, so the byte gate must move from 90 to 123.
    groups[2] = 0x7B;                // byte 123, bit 4 still set
    groups[4] = 0xC0, groups[5] = 0x42;  // compound +42
    // SetStation replaces the whole image, which is why the copy of kStation5 is edited rather
    // than one group.
    sim_->SetStation(5, Image(groups));
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Good("123"))).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/temp", WithoutTime(Good("42"))).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/block", WithoutTime(Good("[0,0,123,0]"))).topic.empty());
    // The bit did not change: every publication of it holds 1.
    for (const Message &m : watch.Messages()) {
        if (m.topic == P + "/gate/bit") {
            EXPECT_THAT(m.payload, testing::StartsWith("{\"value\":1,"));
        }
    }
}

// The cases run in order on the same station, so each expected group list includes the earlier
// writes.
TEST_F(GatewayTest, WritesThroughSetWithResultAndReadBack) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/gate/#");
    struct Case {
        std::string gate, payload, result, published;
        std::vector<uint8_t> groupsAtoD;
    };
    // The three payload forms are a bare value, an object with a string id and one with a numeric
    // id; the result echoes the id, null when the request had none. Writing bit to 1 takes group C
    // from 33 (0x21) to 0x31, which the byte gate then reads as 49.
    const Case cases[] = {
        {"block", "[1,2,3,4]", "{\"id\":null,\"result\":0,\"value\":[1,2,3,4]}", Good("[1,2,3,4]"), {1, 2, 3, 4}},
        {"byte", "{\"value\": 33, \"id\": \"w1\"}", "{\"id\":\"w1\",\"result\":0,\"value\":33}", Good("33"), {1, 2, 33, 4}},
        {"bit", "{\"id\": 7, \"value\": 1}", "{\"id\":7,\"result\":0,\"value\":1}", Good("1"), {1, 2, 0x31, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gate);
        // Counting messages first lets WaitForNew skip any result left from an earlier case.
        const size_t before = watch.Messages().size();
        watch.Publish(P + "/gate/" + c.gate + "/set", c.payload);
        Message result = watch.WaitForNew(before, P + "/gate/" + c.gate + "/result");
        EXPECT_EQ(result.payload, c.result);
        // Results are not retained, so a later subscriber does not get an old answer.
        EXPECT_FALSE(result.retained);
        EXPECT_FALSE(watch.WaitFor(P + "/gate/" + c.gate, WithoutTime(c.published)).topic.empty());
        auto station = sim_->Station(5);
        ASSERT_TRUE(station.has_value());
        EXPECT_EQ(std::vector<uint8_t>(station->groups, station->groups + 4), c.groupsAtoD);
    }
    // Group C after the bit write is 0x31, read back through the byte gate.
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Good("49"))).topic.empty());
}

TEST_F(GatewayTest, MalformedSetRequestsChangeNothing) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/gate/#");
    struct Case {
        std::string gate, payload, id;
    };
    // The id column is the JSON text expected in the result: null when the payload carries none or
    // cannot be parsed. The cases cover values out of byte range, a fraction, garbage, 5000 nested
    // brackets, a block of three, the read-only temp and six, and an unknown gate, whose result
    // still goes to its own result topic.
    const Case cases[] = {
        {"byte", "", "null"},
        {"byte", "abc", "null"},
        {"byte", "256", "null"},
        {"byte", "-1", "null"},
        {"byte", "12.5", "null"},
        {"byte", "{\"value\": 300, \"id\": \"r1\"}", "\"r1\""},
        {"byte", "{\"id\": \"r2\"}", "\"r2\""},
        {"byte", std::string("\x01\xff{[", 4), "null"},
        {"byte", std::string(5000, '['), "null"},
        {"bit", "2", "null"},
        {"block", "[1,2,3]", "null"},
        {"block", "[1,2,3,256]", "null"},
        {"temp", "{\"value\": 5, \"id\": \"ro\"}", "\"ro\""},
        {"six", "5", "null"},
        {"nosuchgate", "{\"value\": 1, \"id\": \"u\"}", "\"u\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gate + " " + c.payload.substr(0, 40));
        const size_t before = watch.Messages().size();
        watch.Publish(P + "/gate/" + c.gate + "/set", c.payload);
        Message result = watch.WaitForNew(before, P + "/gate/" + c.gate + "/result");
        // Only the start is compared, so the text after bad_request may differ from case to case.
        EXPECT_THAT(result.payload, testing::StartsWith("{\"id\":" + c.id + ",\"result\":1,\"error\":\"bad_request\""));
    }
    // Nothing was written: the line carried data queries only, and the
    // gateway still polls.
    for (const std::string &frame : sim_->Received())
        EXPECT_TRUE(frame == "s@E@@B@@@MKe" || frame.rfind("s@F@@B@@@", 0) == 0) << frame;
    auto station = sim_->Station(5);
    // All six configured groups must equal the starting image.
    EXPECT_EQ(std::vector<uint8_t>(station->groups, station->groups + 6), kStation5);
    const int queries = QueriesFor(*sim_, "s@E@@B");
    // 600 ms is three of the 200 ms poll periods, so at least one more query of station 5 is
    // expected.
    std::this_thread::sleep_for(600ms);
    EXPECT_GT(QueriesFor(*sim_, "s@E@@B"), queries);
}

TEST_F(GatewayTest, SilentStationGoesOfflineIsProbedRarelyAndComesBack) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/#");
    sim_->SetDefaultResponse(6, Silent());
    // ASSERT, since the timing checks below need station 6 already offline.
    ASSERT_FALSE(watch.WaitFor(P + "/station/line/06", "offline").topic.empty());
    // A failed read keeps the last good value, 17, with quality bad.
    EXPECT_FALSE(watch.WaitFor(P + "/gate/six", WithoutTime(Bad("17", "no_reply"))).topic.empty());

    // probe_ms is 2000: over 4.5 s at most three polls (four queries each).
    const int before6 = QueriesFor(*sim_, "s@F@@B"), before5 = QueriesFor(*sim_, "s@E@@B");
    std::this_thread::sleep_for(4500ms);
    // Each poll of the silent station sends four queries, so the query count divided by four gives
    // polls.
    const int polls6 = (QueriesFor(*sim_, "s@F@@B") - before6) / 4;
    EXPECT_GE(polls6, 1);
    EXPECT_LE(polls6, 3);
    // Station 5 goes on being polled meanwhile, and stays good.
    EXPECT_GT(QueriesFor(*sim_, "s@E@@B") - before5, 3);
    // (A probe holds the line long enough for station 5's gates to go
    // stale now and then, never bad.)
    for (const Message &m : watch.Messages()) {
        if (m.topic == P + "/gate/byte") {
            EXPECT_THAT(m.payload, testing::Not(HasSubstr("bad")));
        }
    }
    // operator[] yields an empty message for a topic never received, which then fails the
    // comparison.
    EXPECT_EQ(watch.Latest()[P + "/station/line/05"].payload, "online");

    // A default Response makes station 6 answer normally again.
    sim_->SetDefaultResponse(6, optolink_sim::Response{});
    // 5 s is longer than the 2000 ms probe period, so one probe falls inside the wait.
    EXPECT_FALSE(watch.WaitFor(P + "/station/line/06", "online", 5s).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/six", WithoutTime(Good("17"))).topic.empty());
}

TEST_F(GatewayTest, StaleWhenNotReadForThreePollPeriods) {
    // Station 6 is silent: each of its polls holds the line for 4 x (300 +
    // 100) ms, longer than three of byte's 100 ms periods.
    std::string config = Config();
    // The 14 characters replaced are exactly name = "byte" and its newline, so poll_ms = 100 is
    // added to the byte gate alone. find returns npos if the text is missing, and replace then
    // throws.
    config.replace(config.find("name = \"byte\"\n"), 14, "name = \"byte\"\npoll_ms = 100\n");
    StartAndSettle(config);
    Subscriber watch(broker_.Port(), P + "/gate/byte");
    sim_->SetDefaultResponse(6, Silent());
    // byte must first go stale while station 6's polls hold the line, then good again once station
    // 6 is offline and only probed every probe_ms.
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(R"({"value":90,"quality":"stale","time":T})")).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Good("90"))).topic.empty());
}

TEST_F(GatewayTest, FieldFaultAndInvalidCompoundData) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/#");
    optolink_sim::Response fault;
    fault.fieldFault = true;
    sim_->SetDefaultResponse(5, fault);
    // Station 5 is reported as in fault, not offline: it still answers.
    EXPECT_FALSE(watch.WaitFor(P + "/station/line/05", "fault").topic.empty());
    // The last good value is kept while the error is field_fault.
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Bad("90", "field_fault"))).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/temp", WithoutTime(Bad("-1237", "field_fault"))).topic.empty());
    // Three more polls in trouble (four queries each): the driver's lines
    // of the first are logged, not those of every poll.
    const int queries = QueriesFor(*sim_, "s@E@@B");
    // Up to 100 × 100 ms for twelve more queries, that is three polls of four; the loop ends as
    // soon as they are in.
    for (int i = 0; i < 100 && QueriesFor(*sim_, "s@E@@B") < queries + 12; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(CountInLog("DOVED: Block Read Failed. Gate = 05AA"), 1);
    // Four field-equipment lines against one block-read line: the counts hold only if later polls
    // log nothing more.
    EXPECT_EQ(CountInLog("DOVED. Station 5:Problem with Field Equipment!"), 4);
    sim_->SetDefaultResponse(5, optolink_sim::Response{});
    EXPECT_FALSE(watch.WaitFor(P + "/station/line/05", "online").topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Good("90"))).topic.empty());

    // Flag nibble without its 4 bit: the compound gate alone goes bad and
    // keeps its last good value; the station and its other gates are fine.
    std::vector<uint8_t> groups = kStation5;
    // 0x5B is 91, the byte value expected below, so the station is still read.
    groups[2] = 0x5B;
    // 0xF2 had the 4 bit in its high nibble; 0xB2 does not.
    groups[4] = 0xB2;
    sim_->SetStation(5, Image(groups));
    EXPECT_FALSE(watch.WaitFor(P + "/gate/temp", WithoutTime(Bad("-1237", "invalid_data"))).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Good("91"))).topic.empty());
    EXPECT_EQ(watch.Latest()[P + "/station/line/05"].payload, "online");
}

TEST_F(GatewayTest, PulledPortIsClosedAndComesBack) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/#");
    // Pulled: the device's link goes with it (udev removes a by-id link), so
    // the gateway never reopens the pseudo-terminal's number, which another
    // test's simulator may have by then.
    std::remove((dir_ + "/line").c_str());
    sim_->Hangup();
    EXPECT_FALSE(watch.WaitFor(P + "/port/line", [](const std::string &p) { return p.find("\"state\":\"lost\"") != std::string::npos; })
                     .topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Bad("90", "port_lost"))).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/station/line/05", "offline").topic.empty());

    // The device comes back, under another name behind the same link.
    std::this_thread::sleep_for(1s);
    auto replugged = StartSimulator();
    ASSERT_NE(replugged, nullptr);
    std::vector<uint8_t> groups = kStation5;
    // 0x2A is 42, so the byte gate's new value shows which device is being read.
    groups[2] = 0x2A;
    replugged->SetStation(5, Image(groups));
    // Only the link is repointed; the config and the gateway are unchanged.
    PointLinkAt(*replugged);
    // The backoff never exceeds 5 s.
    EXPECT_FALSE(watch.WaitFor(P + "/port/line", [](const std::string &p) { return p.find("\"state\":\"open\"") != std::string::npos; }, 8s)
                     .topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Good("42"))).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/station/line/05", "online").topic.empty());
    // The new simulator replaces the old one, which is destroyed here, so later calls reach the
    // device in use.
    sim_ = std::move(replugged);
}

TEST_F(GatewayTest, NoStationAnsweringClosesAndReopensThePort) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/#");
    // With both stations silent no station answers, and the port itself is reported lost.
    sim_->SetDefaultResponse(5, Silent());
    sim_->SetDefaultResponse(6, Silent());
    EXPECT_FALSE(watch.WaitFor(P + "/port/line", [](const std::string &p) { return p.find("\"state\":\"lost\"") != std::string::npos; })
                     .topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/six", WithoutTime(Bad("17", "port_lost"))).topic.empty());
    sim_->SetDefaultResponse(5, optolink_sim::Response{});
    sim_->SetDefaultResponse(6, optolink_sim::Response{});
    // Reopened, and the stations probed again: within a probe period and
    // the longest backoff.
    EXPECT_FALSE(watch.WaitFor(P + "/gate/byte", WithoutTime(Good("90")), 10s).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/six", WithoutTime(Good("17")), 10s).topic.empty());
    EXPECT_THAT(watch.Latest()[P + "/port/line"].payload, HasSubstr("\"state\":\"open\""));
}

TEST_F(GatewayTest, HomeAssistantDiscoveryAndItsRepublication) {
    // The second argument goes into [mqtt], turning discovery on.
    StartAndSettle(Config("", "homeassistant = true\n"));
    Subscriber ha(broker_.Port(), "homeassistant/#");
    struct Expected {
        std::string topic, stateTopic;
        bool command;
    };
    const Expected expected[] = {
        {"homeassistant/sensor/t_byte/config", P + "/gate/byte", false},
        {"homeassistant/switch/t_bit/config", P + "/gate/bit", true},
        {"homeassistant/sensor/t_temp/config", P + "/gate/temp", false},
        {"homeassistant/sensor/t_block/config", P + "/gate/block", false},
        {"homeassistant/sensor/t_six/config", P + "/gate/six", false},
    };
    // six is the last of the five; the sleep lets the other configs arrive.
    ASSERT_FALSE(ha.WaitFor(expected[4].topic, [](const std::string &) { return true; }).topic.empty());
    std::this_thread::sleep_for(200ms);
    auto latest = ha.Latest();
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.topic);
        ASSERT_EQ(latest.count(e.topic), 1u);
        EXPECT_TRUE(latest[e.topic].retained);
        std::string error;
        auto json = gateway::ParseJson(latest[e.topic].payload, &error);
        ASSERT_TRUE(json.has_value()) << error;
        EXPECT_EQ(json->members["state_topic"].text, e.stateTopic);
        // Only bit is expected as a switch with a command topic; byte and block are writable but
        // are still expected as sensors without one.
        EXPECT_EQ(json->members.count("command_topic"), e.command ? 1u : 0u);
        if (e.command) {
            EXPECT_EQ(json->members["command_topic"].text, e.stateTopic + "/set");
        }
        // Two availability entries: the gateway's status and the station the gate belongs to.
        const auto &availability = json->members["availability"].items;
        ASSERT_EQ(availability.size(), 2u);
        EXPECT_EQ(availability[0].members.at("topic").text, P + "/status");
        EXPECT_THAT(availability[1].members.at("topic").text, testing::StartsWith(P + "/station/line/0"));
    }
    // Home Assistant came back: the discovery goes out again.
    const size_t before = ha.Messages().size();
    // The count taken first makes WaitForNew ignore the config already received.
    ha.Publish("homeassistant/status", "online");
    EXPECT_FALSE(ha.WaitForNew(before, "homeassistant/switch/t_bit/config").topic.empty());
}

TEST_F(GatewayTest, RestartedBrokerGetsTheWholeTreeAgain) {
    StartAndSettle();
    // Killing the broker loses its retained messages, so all of them must come from the gateway
    // again.
    broker_.Kill();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(broker_.Start());
    // The broker kept nothing; the gateway publishes everything again.
    Subscriber watch(broker_.Port(), P + "/#");
    // 20 s leaves time for the gateway's reconnect after the broker returns.
    EXPECT_FALSE(watch.WaitFor(P + "/status", "online", 20s).topic.empty());
    EXPECT_FALSE(watch.WaitFor(P + "/gate/six", WithoutTime(Good("17"))).topic.empty());
    std::this_thread::sleep_for(300ms);
    // Retained: one who subscribes now gets it all from the broker.
    Subscriber late(broker_.Port(), P + "/#");
    ASSERT_FALSE(late.WaitFor(P + "/gate/six", WithoutTime(Good("17"))).topic.empty());
    std::this_thread::sleep_for(300ms);
    std::set<std::string> topics;
    // Latest holds the last message per topic; each must be retained, that is, stored by the
    // broker.
    for (const auto &[topic, message] : late.Latest()) {
        EXPECT_TRUE(message.retained) << topic;
        topics.insert(topic);
    }
    EXPECT_THAT(topics, testing::IsSupersetOf({P + "/status", P + "/port/line", P + "/station/line/05",
                                               P + "/station/line/06", P + "/gate/byte", P + "/gate/bit", P + "/gate/temp",
                                               P + "/gate/block", P + "/gate/six"}));
}

TEST_F(GatewayTest, BrokerThatComesAfterTheGateway) {
    // The gateway starts with no broker to reach.
    broker_.Kill();
    StartGateway(Config());
    // The gateway runs 1.5 s without a broker, reading values meanwhile.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(broker_.Start());
    Subscriber watch(broker_.Port(), P + "/#");
    EXPECT_FALSE(watch.WaitFor(P + "/status", "online", 20s).topic.empty());
    // The values read while the broker was away are there too.
    EXPECT_FALSE(watch.WaitFor(P + "/gate/temp", WithoutTime(Good("-1237"))).topic.empty());
}

TEST_F(GatewayTest, SigtermLeavesOfflineAndClosedPort) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/#");
    ASSERT_FALSE(watch.WaitFor(P + "/status", "online").topic.empty());
    // Stop must return exit status 0; the expected log below names SIGTERM as the stop.
    EXPECT_EQ(gateway_.Stop(), 0);
    EXPECT_FALSE(watch.WaitFor(P + "/status", "offline", 2s).topic.empty());
    // 2 s: the closed port state must be published during the stop.
    EXPECT_FALSE(watch.WaitFor(P + "/port/line", [](const std::string &p) { return p.find("\"state\":\"closed\"") != std::string::npos; }, 2s)
                     .topic.empty());
    // The clean stop is logged to the end.
    std::ifstream log(dir_ + "/gateway.log");
    std::stringstream text;
    text << log.rdbuf();
    // EndsWith means nothing may be logged after stopped.
    EXPECT_THAT(text.str(), testing::EndsWith("doved-gateway: stopping (SIGTERM)\ndoved-gateway: stopped\n"));
}

TEST_F(GatewayTest, LastWillWhenKilled) {
    StartAndSettle();
    Subscriber watch(broker_.Port(), P + "/status");
    ASSERT_FALSE(watch.WaitFor(P + "/status", "online").topic.empty());
    // SIGKILL leaves the gateway no chance to publish, so offline can only come from its last will
    // held by the broker.
    kill(gateway_.Pid(), SIGKILL);
    // 5 s matches the keepalive configured in Config.
    Message will = watch.WaitFor(P + "/status", "offline", 5s);
    EXPECT_FALSE(will.topic.empty());
}

// No fixture: --check reads the file and exits, without broker or port.
TEST(GatewayProgram, CheckNamesEveryProblemAndExits64) {
    char pattern[] = "/tmp/doved-gateway-check-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string file = dir + "/bad.toml";
    // The file's lines are 1 to 9: the address is on 5, writable on 8, colour on 9, as the
    // expected messages name.
    std::ofstream(file) << "name = \"t\"\n[[port]]\nname = \"ttyS0\"\n[[port.gate]]\naddress = \"01DC\"\n"
                           "[[port.gate]]\naddress = \"05EC\"\nwritable = true\ncolour = \"red\"\n";
    ProcessResult bad = RunProcess({DOVED_GATEWAY_PATH, "--check", "--config", file});
    // All three problems are reported in one run, in any order, with status 64.
    EXPECT_EQ(bad.status, 64);
    EXPECT_THAT(Lines(bad.err),
                testing::UnorderedElementsAre(file + ":5: port.gate.address: \"01DC\" refused by the driver: DOVED: Illegal "
                                                     "Group in Compound Gate 01DC",
                                              file + ":9: port.gate.colour: unknown key",
                                              file + ":8: port.gate.writable: a compound gate cannot be written"));
    // The stream truncates the file, so the good config replaces the bad one.
    std::ofstream(file) << "name = \"t\"\n[[port]]\nname = \"ttyS0\"\n[[port.gate]]\naddress = \"05EC\"\n";
    ProcessResult good = RunProcess({DOVED_GATEWAY_PATH, "--check", "--config", file});
    EXPECT_EQ(good.status, 0) << good.err;
    // The summary on stdout is compared in full, counts and newline included.
    EXPECT_EQ(good.out, file + ": good: 1 port(s), 1 gate(s)\n");
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

}  // namespace
