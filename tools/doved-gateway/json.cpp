/*
 * Parses JSON text into JsonValue trees and escapes text as a JSON string literal. Reader walks
 * the input once with a single cursor, `pos_`, and recursive descent: Value looks at the next
 * character and hands off to Object, Array, String or Number, and Object and Array call Value
 * again one level deeper. The first failure is kept in `error_`, and each step returns false or
 * nullopt so the whole call chain unwinds. Document adds the offset where parsing stopped. Each
 * Reader serves one parse, because its cursor and error are never reset.
 */
#include "tools/doved-gateway/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace gateway {

namespace {

// Value refuses any value whose depth is above this; the top-level value is depth 0, and each
// array or object adds one to its contents.
constexpr int kMaxDepth = 32;

class Reader {
public:
    explicit Reader(std::string_view input) : in_(input) {}

    // Surrounding white space is skipped. The check for text after the value runs only when the
    // value itself parsed. The offset in the message is `pos_` where parsing stopped, so for "[1
    // 2]" it is the offset of the 2. When `error` is null, a failure is reported only by nullopt.
    std::optional<JsonValue> Document(std::string *error) {
        SkipSpace();
        std::optional<JsonValue> value = Value(0);
        if (value) {
            SkipSpace();
            if (pos_ != in_.size()) Fail("text after the value");
        }
        if (!error_.empty()) {
            if (error) *error = error_ + " at offset " + std::to_string(pos_);
            return std::nullopt;
        }
        return value;
    }

private:
    // Keeps only the first reason, so an outer caller that fails after an inner one cannot
    // overwrite the more specific message.
    void Fail(const char *what) {
        if (error_.empty()) error_ = what;
    }

    void SkipSpace() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
            ++pos_;
    }

    // Consumes `word` only on an exact match at the cursor. substr clamps at the end of the input,
    // so a truncated "tru" just fails to match.
    bool Literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // On success, `source` is the exact input slice the value covered, inner white space included,
    // but not the white space before or after it. For "[1, 2]" it is "[1, 2]". `value.boolean`
    // keeps its default false for the literal false.
    std::optional<JsonValue> Value(int depth) {
        if (depth > kMaxDepth) {
            Fail("nested too deeply");
            return std::nullopt;
        }
        if (pos_ >= in_.size()) {
            Fail("value expected");
            return std::nullopt;
        }
        size_t start = pos_;
        JsonValue value;
        char c = in_[pos_];
        bool ok = true;
        if (c == '{') {
            ok = Object(depth, value);
        } else if (c == '[') {
            ok = Array(depth, value);
        } else if (c == '"') {
            value.type = JsonValue::Type::String;
            ok = String(value.text);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            ok = Number(value);
        } else if (Literal("true")) {
            value.type = JsonValue::Type::Bool;
            value.boolean = true;
        } else if (Literal("false")) {
            value.type = JsonValue::Type::Bool;
        } else if (Literal("null")) {
            value.type = JsonValue::Type::Null;
        } else {
            Fail("value expected");
            ok = false;
        }
        if (!ok) return std::nullopt;
        value.source = std::string(in_.substr(start, pos_ - start));
        return value;
    }

    // Called with the cursor on '{'. A key that repeats is assigned again, so the last one wins. A
    // trailing comma, as in {"a":1,}, fails with "member name expected".
    bool Object(int depth, JsonValue &value) {
        value.type = JsonValue::Type::Object;
        ++pos_;
        SkipSpace();
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            SkipSpace();
            if (pos_ >= in_.size() || in_[pos_] != '"') {
                Fail("member name expected");
                return false;
            }
            std::string key;
            if (!String(key)) return false;
            SkipSpace();
            if (pos_ >= in_.size() || in_[pos_] != ':') {
                Fail("':' expected");
                return false;
            }
            ++pos_;
            SkipSpace();
            std::optional<JsonValue> member = Value(depth + 1);
            if (!member) return false;
            value.members[key] = std::move(*member);
            SkipSpace();
            if (pos_ < in_.size() && in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < in_.size() && in_[pos_] == '}') {
                ++pos_;
                return true;
            }
            Fail("',' or '}' expected");
            return false;
        }
    }

    // Called with the cursor on '['. A trailing comma reaches Value at ']' and fails there with
    // "value expected".
    bool Array(int depth, JsonValue &value) {
        value.type = JsonValue::Type::Array;
        ++pos_;
        SkipSpace();
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            SkipSpace();
            std::optional<JsonValue> item = Value(depth + 1);
            if (!item) return false;
            value.items.push_back(std::move(*item));
            SkipSpace();
            if (pos_ < in_.size() && in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < in_.size() && in_[pos_] == ']') {
                ++pos_;
                return true;
            }
            Fail("',' or ']' expected");
            return false;
        }
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits and advances only if all four are valid. It does not record an
    // error itself; its caller names the failure.
    bool Hex4(unsigned *code) {
        if (pos_ + 4 > in_.size()) return false;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = HexDigit(in_[pos_ + i]);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        pos_ += 4;
        *code = value;
        return true;
    }

    static void Utf8(unsigned code, std::string &out) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Called with the cursor on the opening quote. It appends the decoded contents to `out`, and
    // on success it leaves the cursor just past the closing quote. A backslash as the last input
    // byte ends the loop and is reported as unterminated.
    bool String(std::string &out) {
        ++pos_;  // the opening quote
        while (pos_ < in_.size()) {
            char c = in_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) {
                Fail("control character in a string");
                return false;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= in_.size()) break;
            char e = in_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!Hex4(&code)) {
                    Fail("bad \\u escape");
                    return false;
                }
                if (code >= 0xD800 && code < 0xDC00) {
                    unsigned low = 0;
                    if (!Literal("\\u") || !Hex4(&low) || low < 0xDC00 || low >= 0xE000) {
                        Fail("lone surrogate");
                        return false;
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    Fail("lone surrogate");
                    return false;
                }
                Utf8(code, out);
                break;
            }
            default: Fail("bad escape"); return false;
            }
        }
        Fail("unterminated string");
        return false;
    }

    // True only if at least one digit was consumed.
    bool Digits() {
        size_t start = pos_;
        while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    // Value guarantees the first character is '-' or a digit, so reading `in_[pos_]` here is in
    // range. A leading 0 takes no further digits, so "01" stops after the 0 and the 1 is left for
    // the caller to reject.
    bool Number(JsonValue &value) {
        size_t start = pos_;
        if (in_[pos_] == '-') ++pos_;
        if (pos_ < in_.size() && in_[pos_] == '0') {
            ++pos_;
        } else if (!Digits()) {
            Fail("digit expected");
            return false;
        }
        bool integral = true;
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            integral = false;
            if (!Digits()) {
                Fail("digit expected after '.'");
                return false;
            }
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            integral = false;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!Digits()) {
                Fail("digit expected in the exponent");
                return false;
            }
        }
        // strtod is given a copy because the view is not NUL-terminated. The grammar was already
        // checked, so its end pointer is not needed.
        std::string text(in_.substr(start, pos_ - start));
        value.type = JsonValue::Type::Number;
        value.number = std::strtod(text.c_str(), nullptr);
        // `integral` means written without a fraction or exponent and still finite. A 400-digit
        // integer overflows to infinity and is not integral.
        value.integral = integral && std::isfinite(value.number);
        return true;
    }

    std::string_view in_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// The Reader is a temporary, so every call starts at offset 0 with no previous error.
std::optional<JsonValue> ParseJson(std::string_view input, std::string *error) {
    return Reader(input).Document(error);
}

// Only the quote, the backslash, and bytes below 0x20 are escaped. Bytes 0x80 and above pass
// through unchanged, so UTF-8 text stays as it is.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace gateway
