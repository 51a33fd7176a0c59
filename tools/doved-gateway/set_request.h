// A write request as it arrives on a gate's /set topic: a plain number,
// a JSON array for a block, or {"value": ..., "id": ...}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/doved-gateway/derive.h"

namespace gateway {

struct SetRequest {
    bool ok = false;
    std::string id = "null";  // the request's id as JSON (a string or a number), echoed in the result
    std::vector<int> values;  // one for a single gate, count for a block
    std::string error;        // why it is a bad request
};

// Reads the payload for a gate of the kind (count: a block's groups). A
// byte or block element takes 0 to 255, a bit gate 0 or 1 (true, false).
SetRequest ParseSetRequest(std::string_view payload, GateKind kind, int count);

}  // namespace gateway
