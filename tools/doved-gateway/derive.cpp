/*
 * Takes one station's sixteen group bytes apart into gate values: GroupsNeeded says how many
 * groups, counted from A, a read must bring for a gate, Derive picks a byte, a bit or a run of
 * groups or decodes a compound pair, and KindName and FaultText give the words for logs.
 */
#include "tools/doved-gateway/derive.h"

#include <algorithm>

namespace gateway {

const char *KindName(GateKind kind) {
    switch (kind) {
    case GateKind::Byte: return "byte";
    case GateKind::Bit: return "bit";
    case GateKind::Compound: return "compound";
    case GateKind::Block: return "block";
    }
    return "?";
}

int GroupsNeeded(const GateLocation &gate) {
    switch (gate.kind) {
    // A block counts from group A whatever its group, so it needs its count, kept within 1 to 16;
    // a compound needs its group and the next, but group P (15) gives 16 and so brings no next
    // group.
    case GateKind::Block: return std::clamp(gate.count, 1, 16);
    case GateKind::Compound: return std::min(gate.group + 2, 16);
    default: return gate.group + 1;
    }
}

Derived Derive(const GateLocation &gate, const StationBytes &groups) {
    Derived derived;
    switch (gate.kind) {
    case GateKind::Byte:
        derived.values.push_back(groups[gate.group]);
        break;
    case GateKind::Bit:
        derived.values.push_back((groups[gate.group] >> gate.bit) & 1);
        break;
    case GateKind::Block:
        for (int i = 0; i < gate.count && i < 16; ++i) derived.values.push_back(groups[i]);
        break;
    case GateKind::Compound: {
        // Flag nibble and hundreds digit in the gate's group, tens and
        // units digits in the next one.
        const int high = groups[gate.group];
        // Group P has no next group; its low byte is taken as 0.
        const int low = gate.group + 1 < 16 ? groups[gate.group + 1] : 0;
        const int flags = high >> 4, hundreds = high & 0xF, tens = low >> 4, units = low & 0xF;
        if ((flags & 8) == 0) {
            derived.fault = DeriveFault::DataIgnored;
        } else if ((flags & 4) == 0) {
            derived.fault = DeriveFault::DataInvalid;
        } else if (units > 9 || tens > 9 || hundreds > 9) {
            derived.fault = DeriveFault::NotBcd;
        } else {
            // Example: high 0xD2 and low 0x45 give flags 0xD (8 and 4 set, the 1 bit adds 1000)
            // and digits 2, 4, 5, so 1245; a flag nibble 0xF would give -1245.
            const int magnitude = 1000 * (flags & 1) + 100 * hundreds + 10 * tens + units;
            derived.values.push_back((flags & 2) != 0 ? -magnitude : magnitude);
        }
        break;
    }
    }
    return derived;
}

const char *FaultText(DeriveFault fault) {
    switch (fault) {
    case DeriveFault::None: return "good";
    case DeriveFault::DataIgnored: return "ignored";
    case DeriveFault::DataInvalid: return "invalid";
    case DeriveFault::NotBcd: return "not BCD";
    }
    return "?";
}

}  // namespace gateway
