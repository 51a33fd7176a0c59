// Fuzz target: the gateway's Modbus request path. libmodbus reads the
// requests from a socket as the server does; the map decides what each
// asks of the bus and answers reads from a station's bytes.
//
// Input: the first 16 bytes are the station's group bytes, the rest is what
// a client sends on its connection (any number of requests, or none whole).
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_check.h"
#include "tools/doved-gateway/modbus_map.h"

namespace {

using gateway::modbus::Action;

void Check(const gateway::modbus::Request &request, const uint8_t *adu, int length,
           const gateway::StationBytes &groups) {
    FUZZ_CHECK(length < 8 || (request.unit == adu[6] && request.function == adu[7]), "unit or function");
    switch (request.action) {
    case Action::Refuse:
        FUZZ_CHECK(request.exception >= 1 && request.exception <= 3, "exception %d", request.exception);
        return;
    case Action::WriteByte:
        FUZZ_CHECK(request.group >= 0 && request.group < 16 && request.value >= 0 && request.value <= 255,
                   "byte write group %d value %d", request.group, request.value);
        return;
    case Action::WriteBit:
        FUZZ_CHECK(request.group >= 0 && request.group < 16 && request.bit >= 0 && request.bit < 8 &&
                       (request.value == 0 || request.value == 1),
                   "bit write group %d bit %d value %d", request.group, request.bit, request.value);
        return;
    case Action::WriteBlock:
        FUZZ_CHECK(request.count >= 1 && request.count <= 16 && request.values.size() == static_cast<size_t>(request.count),
                   "block of %d", request.count);
        for (int value : request.values) FUZZ_CHECK(value >= 0 && value <= 255, "block value %d", value);
        return;
    default:
        break;
    }
    const int limit = request.action == Action::ReadCoils ? 128 : 16;
    FUZZ_CHECK(request.count >= 1 && request.first >= 0 && request.first + request.count <= limit, "read %d+%d",
               request.first, request.count);
    if (request.action == Action::ReadInput)
        FUZZ_CHECK(request.count == 1 && request.first % 2 == 0 && request.first >= 2 && request.first <= 14,
                   "input register %d", request.first);
    const gateway::modbus::ReadAnswer answer = gateway::modbus::Answer(request, groups);
    if (answer.exception != 0) {
        FUZZ_CHECK(answer.exception == 4 && request.action == Action::ReadInput, "read exception %d", answer.exception);
        return;
    }
    FUZZ_CHECK(answer.values.size() == static_cast<size_t>(request.count), "%zu values", answer.values.size());
    for (size_t i = 0; i < answer.values.size(); ++i) {
        const int value = answer.values[i];
        if (request.action == Action::ReadHolding)
            FUZZ_CHECK(value == groups[static_cast<size_t>(request.first) + i], "register %d", value);
        else if (request.action == Action::ReadCoils)
            FUZZ_CHECK(value == 0 || value == 1, "coil %d", value);
        else
            FUZZ_CHECK(static_cast<int16_t>(value) >= -1999 && static_cast<int16_t>(value) <= 1999, "compound %d",
                       static_cast<int16_t>(value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16) return 0;
    gateway::StationBytes groups{};
    std::memcpy(groups.data(), data, 16);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const ssize_t sent = size > 16 ? write(pair[1], data + 16, size - 16) : 0;
    shutdown(pair[1], SHUT_WR);
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
    if (ctx != nullptr && sent >= 0) {
        modbus_set_socket(ctx, pair[0]);
        uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
        for (int i = 0; i < 64; ++i) {
            int length = modbus_receive(ctx, adu);
            if (length < 0) break;
            if (length == 0) continue;
            FUZZ_CHECK(length <= MODBUS_TCP_MAX_ADU_LENGTH, "length %d", length);
            // The rest of a request of a function libmodbus does not know,
            // as the server reads it.
            int missing = gateway::modbus::AduMissing(adu, length);
            FUZZ_CHECK(missing < 0 || length + missing <= MODBUS_TCP_MAX_ADU_LENGTH, "missing %d", missing);
            while (missing > 0) {
                const ssize_t got = recv(pair[0], adu + length, static_cast<size_t>(missing), 0);
                if (got <= 0) break;
                length += static_cast<int>(got);
                missing -= static_cast<int>(got);
            }
            // The server drops what does not hold together and decodes the rest.
            if (!gateway::modbus::AduConsistent(adu, length)) break;
            Check(gateway::modbus::Decode(adu, length), adu, length, groups);
        }
    }
    if (ctx != nullptr) modbus_free(ctx);
    close(pair[0]);
    close(pair[1]);
    return 0;
}
