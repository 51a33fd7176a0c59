/*
 * Turns a gate's /set payload into a SetRequest. The payload is parsed as JSON; an object is
 * unwrapped to its "value" once its "id" is taken and its members are checked, and the value left
 * is checked against the gate's kind. Every refusal goes through Fail, which sets ok false and the
 * reason. ParseSetRequest then empties values, so a refused request never carries part of its
 * values.
 */
#include "tools/doved-gateway/set_request.h"

#include <cmath>

#include "tools/doved-gateway/json.h"

namespace gateway {

namespace {

// Returns false so that a caller can end with `return Fail(...)`.
bool Fail(SetRequest &request, std::string reason) {
    request.ok = false;
    request.error = std::move(reason);
    return false;
}

// A bit gate takes 0, 1, true or false; any other kind takes 0 to 255. A Bool sent to a byte gate
// falls through to the number check and is refused. The floor test refuses a fraction such as 2.5.
bool OneValue(const JsonValue &value, GateKind kind, SetRequest &request) {
    const int high = kind == GateKind::Bit ? 1 : 255;
    if (value.type == JsonValue::Type::Bool && kind == GateKind::Bit) {
        request.values.push_back(value.boolean ? 1 : 0);
        return true;
    }
    if (value.type != JsonValue::Type::Number || !value.integral || value.number < 0 || value.number > high ||
        std::floor(value.number) != value.number)
        return Fail(request, std::string("a ") + KindName(kind) + " gate takes a whole number from 0 to " +
                                 std::to_string(high));
    request.values.push_back(static_cast<int>(value.number));
    return true;
}

// A Block needs an array of exactly count bytes: with count 3, [1,2] is refused as "3 groups, the
// array 2 values". A bad element's own message is overwritten by the block message.
bool Values(const JsonValue &value, GateKind kind, int count, SetRequest &request) {
    if (kind == GateKind::Compound) return Fail(request, "a compound gate cannot be written");
    if (kind != GateKind::Block) {
        if (value.type == JsonValue::Type::Array) return Fail(request, "a single gate takes one value, not an array");
        return OneValue(value, kind, request);
    }
    if (value.type != JsonValue::Type::Array) return Fail(request, "a block takes an array of its bytes");
    if (static_cast<int>(value.items.size()) != count)
        return Fail(request, "the block has " + std::to_string(count) + " groups, the array " +
                                 std::to_string(value.items.size()) + " values");
    for (const JsonValue &item : value.items) {
        if (!OneValue(item, GateKind::Byte, request)) return Fail(request, "a block's values are bytes 0 to 255");
    }
    return true;
}

}  // namespace

// A bare number or array is the value itself; only an object is unwrapped.
SetRequest ParseSetRequest(std::string_view payload, GateKind kind, int count) {
    SetRequest request;
    std::string error;
    std::optional<JsonValue> document = ParseJson(payload, &error);
    if (!document) {
        Fail(request, "not a number or JSON: " + error);
        return request;
    }
    const JsonValue *value = &*document;
    if (document->type == JsonValue::Type::Object) {
        // The id first, so that even a refused request is answered with it.
        if (auto id = document->members.find("id"); id != document->members.end()) {
            if (id->second.type == JsonValue::Type::String) {
                request.id = JsonString(id->second.text);
            } else if (id->second.type == JsonValue::Type::Number) {
                // A numeric id is echoed as its source text, not as a number formatted again.
                request.id = id->second.source;
            } else {
                Fail(request, "\"id\" must be a string or a number");
                return request;
            }
        }
        // Any member other than "value" and "id" refuses the request, even when its value is good.
        for (const auto &[key, member] : document->members) {
            if (key != "value" && key != "id") {
                Fail(request, "unknown member " + JsonString(key) + " (a request holds \"value\" and \"id\")");
                return request;
            }
        }
        auto it = document->members.find("value");
        if (it == document->members.end()) {
            Fail(request, "no \"value\"");
            return request;
        }
        value = &it->second;
    }
    request.ok = Values(*value, kind, count, request);
    if (!request.ok) request.values.clear();
    return request;
}

}  // namespace gateway
