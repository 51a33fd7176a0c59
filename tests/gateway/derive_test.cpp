// The gateway's derivation of gates from one BlockRead of a station, pinned
// to the driver's own SingleRead of each gate on the same station image:
// the same value, or a refusal where the driver refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/qor_call.h"
#include "tests/support/sim_fixture.h"
#include "tools/doved-gateway/config.h"
#include "tools/doved-gateway/derive.h"

namespace {

using gateway::Derive;
using gateway::DeriveFault;
using gateway::GateKind;
using gateway::GateLocation;
using gateway::StationBytes;

struct ImageCase {
    const char *what;
    std::vector<uint8_t> groups;  // from group A on, the rest 0
};

// Every group holds something different; the compound groups carry each
// flag nibble and digit fault the driver tells apart.
const ImageCase kImages[] = {
    {"mixed bytes and good compounds",
     {0x00, 0xFF, 0x5A, 0xA5, 0xF2, 0x37, 0xC1, 0x23, 0xD9, 0x99, 0xE0, 0x00, 0xCF, 0xFF, 0x81, 0x7E}},
    {"compound flag nibble without 8 (ignored)", {0, 0, 0x72, 0x37, 0x42, 0x37, 0x02, 0x11, 0x30, 0x00}},
    {"compound flag nibble without 4 (invalid)", {0, 0, 0xB2, 0x37, 0x82, 0x37, 0x92, 0x11, 0xA0, 0x00}},
    {"compound digits above 9 (not BCD)", {0, 0, 0xCA, 0x00, 0xC0, 0xA0, 0xC0, 0x0A, 0xCF, 0xFF}},
    {"compound at the last groups", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xDB, 0x12}},
};

TestGate ParsedGate(const std::string &address, GateLocation *location) {
    std::string error;
    auto split = gateway::SplitGateAddress(address, &error);
    EXPECT_TRUE(split.has_value()) << address << ": " << error;
    TestGate gate = split->kind == GateKind::Block ? Block(split->text, split->count) : Single(split->text);
    location->kind = split->kind;
    location->count = split->count;
    location->station = static_cast<int>(gate.words[QOR_WORD_STATION]);
    location->group = static_cast<int>(gate.words[QOR_WORD_GROUP]);
    location->bit = gate.words[QOR_WORD_BIT] <= 7 ? static_cast<int>(gate.words[QOR_WORD_BIT]) : 0;
    return gate;
}

// Every gate a station has: each group's byte, each bit of two groups,
// every compound group, blocks of several lengths.
std::vector<std::string> AllGates() {
    std::vector<std::string> gates;
    for (char group = 'A'; group <= 'P'; ++group) gates.push_back(std::string("09") + group + "A");
    for (char bit = '0'; bit <= '7'; ++bit) {
        gates.push_back(std::string("09C") + bit);
        gates.push_back(std::string("09P") + bit);
    }
    for (char group : std::string("CEGIKMO")) gates.push_back(std::string("09") + group + "C");
    for (int count : {1, 2, 7, 16}) gates.push_back("09AA:" + std::to_string(count));
    return gates;
}

class DerivationMatchesDriver : public SimFixture {};

TEST_F(DerivationMatchesDriver, EveryGateKindOnEveryImage) {
    for (const ImageCase &image : kImages) {
        SCOPED_TRACE(image.what);
        optolink_sim::StationImage station;
        for (size_t i = 0; i < image.groups.size(); ++i) station.groups[i] = image.groups[i];
        sim().SetStation(9, station);

        // The gateway's one exchange: the whole station as a block.
        TestGate whole = Block("09AA", 16);
        ASSERT_EQ(Run(QOR_OP_BLOCK_READ, whole), QOR_DONE);
        StationBytes bytes{};
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(whole.values[i] & 0xFF);

        for (const std::string &address : AllGates()) {
            SCOPED_TRACE(address);
            GateLocation location;
            TestGate gate = ParsedGate(address, &location);
            gateway::Derived derived = Derive(location, bytes);
            log_.Clear();
            const int32_t result = Run(location.kind == GateKind::Block ? QOR_OP_BLOCK_READ : QOR_OP_SINGLE_READ, gate);
            if (derived.fault == DeriveFault::None) {
                ASSERT_EQ(result, QOR_DONE);
                std::vector<int> driver;
                if (gate.elementCount == 1)
                    driver.push_back(gate.values[1]);
                else
                    driver.assign(gate.values.begin(), gate.values.begin() + gate.elementCount);
                EXPECT_EQ(derived.values, driver);
            } else {
                // The driver refuses the same data, for the same reason.
                EXPECT_EQ(result, QOR_REFUSED);
                const std::string name = gate.text;
                const std::string expected = derived.fault == DeriveFault::DataIgnored
                                                 ? "DOVED: Data for Compound Gate " + name + " is ignored!"
                                             : derived.fault == DeriveFault::DataInvalid
                                                 ? "DOVED: Invalid Data for Compound Gate " + name
                                                 : "DOVED: Non-BCD Data for Compound Gate " + name;
                EXPECT_THAT(log_.Lines(), testing::Contains(Diagnostic(expected)));
            }
        }
    }
}

// The faults the images above are meant to hold do occur: the table
// cannot silently lose its refusals.
TEST(Derivation, CompoundFaultsAndSigns) {
    auto compound = [](uint8_t high, uint8_t low) {
        StationBytes bytes{};
        bytes[2] = high;
        bytes[3] = low;
        return Derive(GateLocation{GateKind::Compound, 9, 2, 0, 1}, bytes);
    };
    EXPECT_EQ(compound(0x72, 0x37).fault, DeriveFault::DataIgnored);
    EXPECT_EQ(compound(0x32, 0x37).fault, DeriveFault::DataIgnored);  // 8 is tested first
    EXPECT_EQ(compound(0xB2, 0x37).fault, DeriveFault::DataInvalid);
    EXPECT_EQ(compound(0xCA, 0x00).fault, DeriveFault::NotBcd);
    EXPECT_EQ(compound(0xC0, 0x0A).fault, DeriveFault::NotBcd);
    EXPECT_EQ(compound(0xF2, 0x37).values, std::vector<int>{-1237});
    EXPECT_EQ(compound(0xFF, 0xFF).fault, DeriveFault::NotBcd);
    EXPECT_EQ(compound(0xD9, 0x99).values, std::vector<int>{1999});
    EXPECT_EQ(compound(0xE0, 0x00).values, std::vector<int>{0});
    EXPECT_EQ(compound(0xC1, 0x23).values, std::vector<int>{123});
}

}  // namespace
