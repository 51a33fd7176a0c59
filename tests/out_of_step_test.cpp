// Replies out of step with requests, through the station simulator on a
// pseudo-terminal: a station that answers after the reply time-out, replies
// delivered in bursts, a stray reply waiting on the line, a stalled line.
// Whatever comes late, a transaction takes only the reply to its own
// request: a write never builds its frame from another request's reply, and
// a read never delivers another request's value.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "entry/qor_interface.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/sim_fixture.h"
#include "tools/optolink-sim/optolink_sim.h"

namespace {

using namespace std::chrono_literals;
using optolink_sim::Response;
using optolink_sim::StationImage;

constexpr int kStation = 5;
// These tests time replies against a reply time-out of 100 ms; a late
// answer comes 20 ms after it, while the driver pauses 100 ms before its
// next attempt. Early in the pause: a driver held back by a busy machine
// only takes the answer in time, while a simulator held back 80 ms would
// answer during the next attempt, a lateness no driver can tell apart.
constexpr int32_t kReplyTimeout100ms = 10;
constexpr int kLateMs = 120;

// Groups A 0x12, B 0x34, C 0x5A, D 0x0F, E 0xF2, F 0x37; masks E and F 0xFF.
// A write on C sends A and B back: a mask reply taken for the data reply
// would send them as 0, a data reply taken for the mask reply would clear
// them (their pairs are not "@@").
StationImage Image() {
    StationImage image;
    const uint8_t groups[] = {0x12, 0x34, 0x5A, 0x0F, 0xF2, 0x37};
    for (size_t g = 0; g < sizeof groups; ++g) image.groups[g] = groups[g];
    image.masks[4] = 0xFF;
    image.masks[5] = 0xFF;
    return image;
}

Response Late() { return Delayed(kLateMs); }

Response Bursts(int size, int gapMs) {
    Response response;
    response.burstSize = size;
    response.burstGapMs = gapMs;
    return response;
}

// Frames that carry data (a write): count pair other than "@@".
std::vector<std::string> WriteFrames(const std::vector<std::string> &received) {
    std::vector<std::string> writes;
    for (const std::string &frame : received) {
        if (frame.size() > 4 && frame.compare(3, 2, "@@") != 0) writes.push_back(frame);
    }
    return writes;
}

struct WriteCase {
    const char *name;
    const char *gate;
    int16_t value;
    std::vector<Response> queued;  // the station's next answers, in order
    bool lateForEver;              // every later answer late as well
    Response fallback;             // otherwise every later answer
    int32_t result;
    uint8_t groupC;                // group C afterwards
    const char *frame;             // the one write frame a correct attempt sends
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

// The byte gate writes 9 into C; the bit gate sets bit 0x20 of C: 0x7A.
constexpr const char *kByteFrame = "s@E@CB@@@ABCD@IHIe";
constexpr const char *kBitFrame = "s@E@CB@@@ABCDGJAHe";

const WriteCase kWrites[] = {
    // The first attempt's mask reply comes after the time-out; the second
    // attempt must not take it for its own, nor the next mask reply for the
    // data reply.
    {"ByteLateOnce", "05CA", 9, {Late()}, false, Response{}, QOR_DONE, 0x09, kByteFrame},
    {"BitLateOnce", "05C2", 1, {Late()}, false, Response{}, QOR_DONE, 0x7A, kBitFrame},
    {"ByteDataReplyLateOnce", "05CA", 9, {Response{}, Late()}, false, Response{}, QOR_DONE, 0x09, kByteFrame},
    {"BitDataReplyLateOnce", "05C2", 1, {Response{}, Late()}, false, Response{}, QOR_DONE, 0x7A, kBitFrame},
    // The acknowledgement comes late: the next attempt's mask query must not
    // take it (the station's groups) for the mask reply.
    {"ByteAcknowledgementLateOnce", "05CA", 9, {Response{}, Response{}, Late()}, false, Response{}, QOR_DONE, 0x09,
     kByteFrame},
    {"BitAcknowledgementLateOnce", "05C2", 1, {Response{}, Response{}, Late()}, false, Response{}, QOR_DONE, 0x7A,
     kBitFrame},
    // Every answer late: nothing is written at all.
    {"ByteAlwaysLate", "05CA", 9, {}, true, Response{}, QOR_FAILED, 0x5A, kByteFrame},
    {"BitAlwaysLate", "05C2", 1, {}, true, Response{}, QOR_FAILED, 0x7A, kBitFrame},
    // A device server's bursts: within the time-out the replies come whole,
    // late; across it a reply is cut and its rest arrives after the attempt.
    {"ByteInBursts", "05CA", 9, {}, false, Bursts(11, 40), QOR_DONE, 0x09, kByteFrame},
    {"BitInBursts", "05C2", 1, {}, false, Bursts(11, 40), QOR_DONE, 0x7A, kBitFrame},
    {"ByteBurstsAcrossTheTimeout", "05CA", 9, {Bursts(20, 150), Bursts(20, 150)}, false, Response{}, QOR_DONE,
     0x09, kByteFrame},
    {"BitBurstsAcrossTheTimeout", "05C2", 1, {Response{}, Bursts(20, 150)}, false, Response{}, QOR_DONE, 0x7A,
     kBitFrame},
};

class OutOfStepWrite : public SimFixture, public testing::WithParamInterface<WriteCase> {
protected:
    OutOfStepWrite() : SimFixture(kReplyTimeout100ms) {}
};

TEST_P(OutOfStepWrite, OtherGroupsNeverChange) {
    const WriteCase &c = GetParam();
    const StationImage image = Image();
    sim().SetStation(kStation, image);
    for (const Response &response : c.queued) sim().QueueResponse(kStation, response);
    sim().SetDefaultResponse(kStation, c.lateForEver ? Late() : c.fallback);

    TestGate gate = Single(c.gate);
    gate.values[1] = c.value;
    EXPECT_EQ(Run(QOR_OP_SINGLE_WRITE, gate), c.result);
    // Let any late answer and its effects settle before the image is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLateMs));

    const StationImage after = *sim().Station(kStation);
    const uint8_t expectedC = c.result == QOR_DONE ? c.groupC : 0x5A;
    for (int g = 0; g < 16; ++g) {
        EXPECT_EQ(after.groups[g], g == 2 ? expectedC : image.groups[g]) << "group " << static_cast<char>('A' + g);
    }
    const std::vector<std::string> writes = WriteFrames(Received());
    if (c.result == QOR_DONE) {
        ASSERT_FALSE(writes.empty());
    } else {
        EXPECT_TRUE(writes.empty());
    }
    for (const std::string &frame : writes) EXPECT_EQ(frame, c.frame);
}

INSTANTIATE_TEST_SUITE_P(Line, OutOfStepWrite, testing::ValuesIn(kWrites),
                         [](const testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

// A stray reply waits on the line before a read: an earlier reply of the
// same station with other values, or one of another station. The read
// delivers the station's current value and rejects nothing.
class OutOfStepRead : public SimFixture {
protected:
    OutOfStepRead() : SimFixture(kReplyTimeout100ms) {}
};

TEST_F(OutOfStepRead, AStrayReplyWaitingOnTheLineIsNeverTaken) {
    struct Stray {
        const char *name;
        std::string text;
    };
    const Stray strays[] = {
        // Station 5 with group C 0x11.
        {"same station, other values", "s@@@@@@@EABCDAA@OOBCG@@@@@@@@@@@@@@@@@@@@FLe"},
        {"another station", "s@@@@@@@GIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIFIe"},
        {"the rest of a cut reply", "@@@@@@@@@@@@@@@@@@@@@FLe"},
    };
    sim().SetStation(kStation, Image());
    for (const Stray &stray : strays) {
        SCOPED_TRACE(stray.name);
        sim().Inject(stray.text);
        // Until all of it waits on the driver's side of the line.
        const int fd = static_cast<int>(context()->portHandle) - 1;
        const int size = static_cast<int>(stray.text.size());
        ASSERT_EQ(WaitForWaitingBytes(fd, size), size);
        log_.Clear();
        TestGate gate = Single("05CA");
        EXPECT_EQ(Run(QOR_OP_SINGLE_READ, gate), QOR_DONE);
        EXPECT_EQ(gate.values[1], 0x5A);
        EXPECT_TRUE(log_.Lines().empty());
    }
}

// The line stalls while a read waits: its requests pile up beyond the
// driver's reach, and when the line comes back the station answers every
// one of them. The read under way may take the first of those replies (the
// station's, a little old); the rest arrive before the host's next poll,
// and each read from then on answers its own request.
TEST_F(OutOfStepRead, AfterAStallEachReadAnswersItsOwnRequest) {
    StationImage image = Image();
    sim().SetStation(kStation, image);
    TestGate gate = Single("05CA");
    sim().Stall(600ms);
    const int32_t during = Run(QOR_OP_SINGLE_READ, gate);
    std::printf("the read during the stall: %d\n", during);
    std::this_thread::sleep_for(300ms);  // the host's poll interval
    for (uint8_t value : {0x21, 0x22, 0x23, 0x24}) {
        image.groups[2] = value;
        sim().SetStation(kStation, image);
        gate.values[1] = kUntouched;
        EXPECT_EQ(Run(QOR_OP_SINGLE_READ, gate), QOR_DONE);
        EXPECT_EQ(gate.values[1], value);
    }
}

}  // namespace
