// The wire trace: frames as they cross the line, one line each, with the
// time since the trace began, the direction and the frame as sent; a
// station's reply also decoded (station, status, group bytes). The frame
// reading here is this program's own, written from the frame formats.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace qorctl {

enum class WireDirection { kToStations, kFromStations };

// What a frame says, for the trace: "station 1, data query",
// "station 12, status 00, groups 01 02 ... 10", with "(bad checksum)" or
// "(not a frame)" where it applies.
std::string DescribeFrame(WireDirection direction, const std::string &frame);

// Cuts the characters of one direction into frames ("s" to "e") and
// characters outside frames; hands each finished piece to the trace.
class WireTrace {
public:
    // out is not closed here; lines are flushed as they are written.
    explicit WireTrace(std::FILE *out);

    // Characters that crossed the line in one direction at the time given.
    void Add(WireDirection direction, const char *data, size_t size, std::chrono::steady_clock::time_point at);
    // The line fell quiet or turned round: what is pending is written out
    // (an unfinished frame marked as such).
    void Flush(WireDirection direction);
    // A note of the relay's own ("port lost", "port back").
    void Note(const std::string &text);

    std::chrono::steady_clock::time_point Start() const { return start_; }

private:
    struct Pending {
        std::string text;
        std::chrono::steady_clock::time_point at{};
    };
    void Emit(WireDirection direction, const Pending &piece, bool unfinished);
    std::string Stamp(std::chrono::steady_clock::time_point at) const;

    std::FILE *out_;
    std::chrono::steady_clock::time_point start_;
    Pending pending_[2];
    std::mutex mutex_;
};

}  // namespace qorctl
