/*
 * Turns raw Modbus TCP ADUs into checked Requests for one station's map and builds read answers
 * from the station's 16 group bytes. AduMissing and AduConsistent judge framing from the MBAP
 * header alone. Decode then reads the function code and its first four data bytes as an address
 * and a count or value, and refuses anything outside the map with an exception code. Answer works
 * only from an already decoded read Request plus group bytes, so Decode must run first and its
 * bounds are what keep Answer's indexes in range.
 */
#include "tools/doved-gateway/modbus_map.h"

namespace gateway::modbus {

namespace {

// The function code follows at byte 7, and the request data starts at byte 8.
constexpr int kHeader = 7;  // MBAP: transaction, protocol, length, unit
constexpr int kGroups = 16;
// 16 groups of 8 bits give 128 coils, numbered 8 × group + bit.
constexpr int kCoils = 8 * kGroups;

// Reads a big-endian 16-bit field.
int Word(const uint8_t *at) { return (at[0] << 8) | at[1]; }

// Takes a copy, so the transaction, unit and function already filled in stay with the refusal.
Request Refuse(Request request, uint8_t exception) {
    request.action = Action::Refuse;
    request.exception = exception;
    return request;
}

}  // namespace

// The MBAP length field at bytes 4–5 counts from the unit byte onward, so the whole ADU is 6 plus
// that field. A read request has field 6, giving a whole of 12; if only 8 bytes arrived, 4 are
// missing. The input is refused when it is shorter than 8 bytes, has protocol bytes 2–3 not 0,
// arrived longer than the header says, or would exceed 260 bytes.
int AduMissing(const uint8_t *adu, int length) {
    if (length < kHeader + 1 || length > 260 || Word(adu + 2) != 0) return -1;
    const int whole = 6 + Word(adu + 4);
    if (whole < length || whole > 260) return -1;
    return whole - length;
}

bool AduConsistent(const uint8_t *adu, int length) { return AduMissing(adu, length) == 0; }

// Only functions 1, 3, 4, 5, 6, 15 and 16 get past the filter. An unknown function is refused as
// illegal function before its data length is looked at. An input shorter than 8 bytes is refused
// before the transaction is read.
Request Decode(const uint8_t *adu, int length) {
    Request request;
    if (length < kHeader + 1) return Refuse(request, kIllegalValue);
    request.transaction = static_cast<uint16_t>(Word(adu));
    request.unit = adu[6];
    request.function = adu[7];
    const uint8_t *data = adu + kHeader + 1;
    const int size = length - kHeader - 1;  // after the function code
    // Address and quantity (or value), the first four bytes of every
    // request the map takes.
    if (request.function < 1 || request.function > 16 || request.function == 2 ||
        (request.function > 6 && request.function < 15))
        return Refuse(request, kIllegalFunction);
    // The data length is `size`, the bytes after the function code.
    if (size < 4) return Refuse(request, kIllegalValue);
    const int address = Word(data), second = Word(data + 2);
    switch (request.function) {
    case 1:  // read coils
    case 3:  // read holding registers
    case 4: {  // read input registers
        if (size != 4) return Refuse(request, kIllegalValue);
        // These are the Modbus per-request maxima: 2000 coils, or 125 registers.
        const int limit = request.function == 1 ? 2000 : 125;
        if (second < 1 || second > limit) return Refuse(request, kIllegalValue);
        request.first = address;
        request.count = second;
        if (request.function == 1) {
            // The range must end inside the map. Coils from 120 with count 10 reach 130 > 128 and
            // are refused as an illegal address.
            if (address + second > kCoils) return Refuse(request, kIllegalAddress);
            request.action = Action::ReadCoils;
        } else if (request.function == 3) {
            if (address + second > kGroups) return Refuse(request, kIllegalAddress);
            request.action = Action::ReadHolding;
        } else {
            // Only the even groups C to O begin a compound value, one
            // register each: a range reaches an odd register.
            if (second != 1 || address < 2 || address > 14 || address % 2 != 0) return Refuse(request, kIllegalAddress);
            request.action = Action::ReadInput;
        }
        return request;
    }
    case 5:  // write single coil
        if (size != 4) return Refuse(request, kIllegalValue);
        if (address >= kCoils) return Refuse(request, kIllegalAddress);
        // 0xFF00 turns the coil on and 0x0000 turns it off; any other value is refused. Coil 13
        // becomes group 1, bit 5.
        if (second != 0xFF00 && second != 0x0000) return Refuse(request, kIllegalValue);
        request.action = Action::WriteBit;
        request.group = address / 8;
        request.bit = address % 8;
        request.value = second == 0xFF00 ? 1 : 0;
        return request;
    case 6:  // write single register
        if (size != 4) return Refuse(request, kIllegalValue);
        if (address >= kGroups) return Refuse(request, kIllegalAddress);
        // A register stands for one group byte, so a value above 255 is refused.
        if (second > 255) return Refuse(request, kIllegalValue);
        request.action = Action::WriteByte;
        request.group = address;
        request.value = second;
        return request;
    case 15: {  // write multiple coils
        if (size < 5 || second < 1 || second > 1968) return Refuse(request, kIllegalValue);
        const int bytes = data[4];
        // The byte count must be ceil(coils / 8) and must match the bytes present. A well-formed
        // request for several coils passes this check and is then refused as an illegal function.
        if (bytes != (second + 7) / 8 || size != 5 + bytes) return Refuse(request, kIllegalValue);
        // A bit is written by a read-modify-write of its group: one at a
        // time, never several coils as one.
        if (second > 1) return Refuse(request, kIllegalFunction);
        if (address >= kCoils) return Refuse(request, kIllegalAddress);
        request.action = Action::WriteBit;
        request.group = address / 8;
        request.bit = address % 8;
        // Modbus packs the first coil into the lowest bit of the first data byte.
        request.value = data[5] & 1;
        return request;
    }
    case 16: {  // write multiple registers
        if (size < 5 || second < 1 || second > 123) return Refuse(request, kIllegalValue);
        const int bytes = data[4];
        // Each register takes two bytes, so 3 registers need a byte count of 6 and a data size of
        // 11.
        if (bytes != 2 * second || size != 5 + bytes) return Refuse(request, kIllegalValue);
        // A block starts at group A.
        if (address != 0 || second > kGroups) return Refuse(request, kIllegalAddress);
        for (int i = 0; i < second; ++i) {
            const int value = Word(data + 5 + 2 * i);
            if (value > 255) return Refuse(request, kIllegalValue);
            request.values.push_back(value);
        }
        request.action = Action::WriteBlock;
        request.first = 0;
        request.count = second;
        return request;
    }
    default:
        return Refuse(request, kIllegalFunction);
    }
}

// Registers, coils and input registers are each filled at positions counted from `request.first`.
// The bounds in the loops repeat Decode's checks, so no value is produced beyond the 16 groups or
// 128 coils.
ReadAnswer Answer(const Request &request, const StationBytes &groups) {
    ReadAnswer answer;
    switch (request.action) {
    case Action::ReadHolding:
        for (int i = 0; i < request.count && request.first + i < kGroups; ++i)
            answer.values.push_back(groups[static_cast<size_t>(request.first + i)]);
        break;
    case Action::ReadCoils:
        for (int i = 0; i < request.count && request.first + i < kCoils; ++i) {
            const int coil = request.first + i;
            // Suffix 0 is the most significant bit.
            answer.values.push_back(static_cast<uint16_t>((groups[static_cast<size_t>(coil / 8)] >> (7 - coil % 8)) & 1));
        }
        break;
    case Action::ReadInput: {
        GateLocation gate;
        gate.kind = GateKind::Compound;
        gate.group = request.first;
        // The compound value is derived from the group at `first` and the one after it. A fault,
        // or anything but exactly one value, is answered with exception 4.
        Derived derived = Derive(gate, groups);
        if (derived.fault != DeriveFault::None || derived.values.size() != 1) {
            answer.exception = kDeviceFailure;
            break;
        }
        // Going through int16_t makes a negative value its two's-complement word: −5 becomes
        // 0xFFFB.
        answer.values.push_back(static_cast<uint16_t>(static_cast<int16_t>(derived.values.front())));
        break;
    }
    default:
        answer.exception = kIllegalFunction;
        break;
    }
    return answer;
}

}  // namespace gateway::modbus
