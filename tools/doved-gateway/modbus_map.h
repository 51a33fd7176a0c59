// The Modbus map of one station, as a unit of the gateway's Modbus TCP
// server: what a request asks of the bus, checked against the map's
// bounds before anything is queued, and the answer to a read taken from
// the station's 16 group bytes. Plain bytes in and out: libmodbus frames
// the requests and the replies, this decides what they mean.
//
//   holding registers 0-15  the byte of group A-P     read 3, write 6 (byte), 16 from 0 (block)
//   coils 0-127             8 x group + suffix bit    read 1, write 5 (bit), 15 with one coil
//   input registers 2,4..14 compound value of g, g+1  read 4 (one even register C-O at a time)
//   discrete inputs         none
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/doved-gateway/derive.h"

namespace gateway::modbus {

// Exception codes the server answers with.
enum Exception : uint8_t {
    kIllegalFunction = 0x01,
    kIllegalAddress = 0x02,
    kIllegalValue = 0x03,
    kDeviceFailure = 0x04,  // the station reports its field equipment, rejected, invalid compound data
    kPathUnavailable = 0x0A,  // no configured station behind the unit
    kTargetFailed = 0x0B,  // the station did not answer
};

enum class Action {
    Refuse,           // answer `exception`; nothing reaches the bus
    ReadHolding,      // registers first..first+count-1 from the station's bytes
    ReadCoils,        // coils first..first+count-1
    ReadInput,        // the compound value of group `first` and the next
    WriteByte,        // SingleWrite of the byte gate of group `group`
    WriteBit,         // SingleWrite of bit `bit` (0 = most significant, the suffix) of group `group`
    WriteBlock,       // BlockWrite of `values` to groups A onward
};

struct Request {
    uint16_t transaction = 0;
    uint8_t unit = 0;
    uint8_t function = 0;
    Action action = Action::Refuse;
    uint8_t exception = 0;  // with Refuse
    int first = 0, count = 0;
    int group = 0, bit = 0;   // writes
    int value = 0;            // WriteByte 0-255, WriteBit 0 or 1
    std::vector<int> values;  // WriteBlock, 0-255 each
};

// Whether an ADU as libmodbus received it holds together: its MBAP header
// names protocol 0 and a length that matches what arrived. One that does
// not is not answered at all (the connection is closed): its end cannot be
// told, so what follows could not be trusted either.
bool AduConsistent(const uint8_t *adu, int length);

// How many bytes of the ADU its MBAP header says are still to come: 0 when
// it is whole, -1 when it cannot be made whole (protocol not 0, longer
// than its header says, or longer than an ADU can be). libmodbus reads a
// request as far as its function code tells it; for a function it does
// not know that is the function code, and the rest is still on the
// connection.
int AduMissing(const uint8_t *adu, int length);

// What a whole Modbus TCP ADU (MBAP header first) asks for. Never reads
// past length; a request whose function or data the map does not take is
// a Refuse with its exception.
Request Decode(const uint8_t *adu, int length);

// The answer to a read from the station's group bytes: the values of the
// registers (ReadHolding, ReadInput: as 16-bit words, a compound value in
// two's complement) or of the coils (ReadCoils: 0 or 1 each), or the
// exception when the data cannot be given (invalid compound data: 4).
struct ReadAnswer {
    uint8_t exception = 0;
    std::vector<uint16_t> values;
};
ReadAnswer Answer(const Request &request, const StationBytes &groups);

}  // namespace gateway::modbus
