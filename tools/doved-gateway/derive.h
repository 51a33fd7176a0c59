// Gate values derived from one station image: the group bytes that a
// single BlockRead of the station brought, taken apart by the same rules
// the driver's own SingleRead applies to a reply.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gateway {

enum class GateKind { Byte, Bit, Compound, Block };

const char *KindName(GateKind kind);

// Where a gate sits in its station's data, as the driver's parser put it
// into the address words.
struct GateLocation {
    GateKind kind = GateKind::Byte;
    int station = 0;  // 1 to 63
    int group = 0;    // 0 (A) to 15 (P)
    int bit = 0;      // a bit gate's bit, 0 = least significant
    int count = 1;    // a block's number of groups, 1 to 16
};

// Groups of the station a gate needs, counted from group A.
int GroupsNeeded(const GateLocation &gate);

enum class DeriveFault {
    None,
    DataIgnored,  // compound flag nibble without its 8 bit
    DataInvalid,  // compound flag nibble without its 4 bit
    NotBcd,       // a compound digit above 9
};

struct Derived {
    DeriveFault fault = DeriveFault::None;
    std::vector<int> values;  // one for a single gate, count for a block
};

using StationBytes = std::array<uint8_t, 16>;

Derived Derive(const GateLocation &gate, const StationBytes &groups);

// "ignored", "invalid" or "not BCD" for the log line of a refused value.
const char *FaultText(DeriveFault fault);

}  // namespace gateway
