// A small JSON reader for the payloads the gateway receives (set requests)
// and the escaping of the texts it writes into the payloads it publishes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    bool integral = false;        // the number was written without fraction or exponent
    std::string text;             // a string's contents, decoded
    std::vector<JsonValue> items; // an array's elements
    std::map<std::string, JsonValue> members;  // an object's members (a repeated key: the last)
    std::string source;           // the value's own text as it stood in the input
};

// Parses one JSON document (surrounding white space allowed). nullopt with
// a short reason when it is not valid JSON or nests deeper than 32 levels.
std::optional<JsonValue> ParseJson(std::string_view input, std::string *error);

// The text as a JSON string, quotes included.
std::string JsonString(std::string_view text);

}  // namespace gateway
