/*
 * Cuts the characters of each direction into pieces that run from "s" to "e" and writes one
 * timestamped line per piece, decoding complete frames into station, kind or status and group
 * bytes. Add and Flush keep one pending piece per direction in pending_ and hand finished or
 * cut-off pieces to Emit, which escapes the characters and picks the label. DescribeFrame reads
 * the two-character pairs through PairValue and checks them with ChecksumHolds. Add, Flush and
 * Note share one mutex, so lines from both directions and the notes never interleave.
 */
#include "tools/qorctl/wire_trace.h"

namespace qorctl {

namespace {

// A byte's pair: two characters "@" to "O", high nibble first. -1 for
// characters outside that range.
int PairValue(const std::string &frame, size_t at) {
    // Both characters must lie inside the frame; a pair that would run past the end gives -1.
    if (at + 1 >= frame.size()) return -1;
    const unsigned char high = static_cast<unsigned char>(frame[at]);
    const unsigned char low = static_cast<unsigned char>(frame[at + 1]);
    if (high < '@' || high > 'O' || low < '@' || low > 'O') return -1;
    // For example "AB" gives 1 * 16 + 2 = 18.
    return (high - '@') * 16 + (low - '@');
}

std::string Hex2(int value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// Every pair from position 1 up to the "e", checksum included, adds up to
// 0 modulo 256. False also for a frame with characters outside the pairs'
// range or an odd count.
bool ChecksumHolds(const std::string &frame) {
    // An odd count of characters between "s" and "e", or fewer than two pairs, fails here.
    if (frame.size() < 5 || (frame.size() - 2) % 2 != 0) return false;
    int sum = 0;
    // Visits positions 1, 3, ... up to the pair before the "e"; for "s@AOOe" the sum is 1 + 255 =
    // 256, which is 0 modulo 256.
    for (size_t at = 1; at + 1 < frame.size(); at += 2) {
        int value = PairValue(frame, at);
        if (value < 0) return false;
        sum += value;
    }
    return sum % 256 == 0;
}

int Index(WireDirection direction) { return direction == WireDirection::kToStations ? 0 : 1; }

}  // namespace

std::string DescribeFrame(WireDirection direction, const std::string &frame) {
    // Only the outer characters are checked here; a bad checksum is added as a suffix to every
    // later result, so the frame is still described.
    if (frame.size() < 3 || frame.front() != 's' || frame.back() != 'e') return "(not a frame)";
    const std::string checksum = ChecksumHolds(frame) ? "" : " (bad checksum)";
    if (direction == WireDirection::kFromStations) {
        // s, two pairs, the status pair, the station pair, the group pairs,
        // the checksum pair, e.
        const int status = PairValue(frame, 5);
        const int station = PairValue(frame, 7);
        // Twelve characters are s, five pairs and e; with the fifth pair being the checksum, such
        // a reply has no group pairs and reads "groups none".
        if (frame.size() < 12 || status < 0 || station < 0) return "(not a reply)" + checksum;
        std::string text = "station " + std::to_string(station) + ", status " + Hex2(status) + ", groups";
        const size_t groupsEnd = frame.size() - 3;  // before the checksum pair and the "e"
        int groups = 0;
        // Groups run from position 9 up to the checksum pair, at most 16 shown; an unreadable pair
        // is shown as sent with "?".
        for (size_t at = 9; at + 2 <= groupsEnd && groups < 16; at += 2, ++groups) {
            const int value = PairValue(frame, at);
            text += " " + (value < 0 ? frame.substr(at, 2) + "?" : Hex2(value));
        }
        if (groups == 0) text += " none";
        return text + checksum;
    }
    // s, station, count, kind, 0, data..., checksum, e.
    const int station = PairValue(frame, 1);
    const int count = PairValue(frame, 3);
    const int kind = PairValue(frame, 5);
    if (frame.size() < 12 || station < 0 || count < 0 || kind < 0) return "(not a request)" + checksum;
    std::string text = "station " + std::to_string(station) + ", ";
    // A count of zero is a query named by its kind pair; any other count is a write.
    if (count == 0) {
        text += kind == 0 ? "mask query" : kind == 0x20 ? "data query" : "query of kind " + Hex2(kind);
    } else {
        text += "write of " + std::to_string(count) + " group" + (count == 1 ? "" : "s") + ":";
        // Stops after count groups or at the checksum pair, whichever comes first, so a short
        // frame lists fewer groups than it claims.
        for (size_t g = 0; g < static_cast<size_t>(count) && 9 + 2 * g + 2 <= frame.size() - 3; ++g) {
            const int value = PairValue(frame, 9 + 2 * g);
            text += " " + (value < 0 ? std::string("??") : Hex2(value));
        }
    }
    return text + checksum;
}

WireTrace::WireTrace(std::FILE *out) : out_(out), start_(std::chrono::steady_clock::now()) {}

std::string WireTrace::Stamp(std::chrono::steady_clock::time_point at) const {
    const double ms = std::chrono::duration<double, std::milli>(at - start_).count();
    char text[32];
    // Milliseconds since the trace began, ten characters wide with three decimals: 1.5 ms prints
    // as "     1.500".
    std::snprintf(text, sizeof text, "%10.3f", ms);
    return text;
}

void WireTrace::Emit(WireDirection direction, const Pending &piece, bool unfinished) {
    if (piece.text.empty()) return;
    const char *arrow = direction == WireDirection::kToStations ? "->" : "<-";
    std::string printable;
    for (char c : piece.text) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped too, so it cannot be mistaken for the start of an escape;
        // control characters such as a carriage return become "\x0D", keeping each trace line on
        // one line.
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            printable += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", u);
            printable += escape;
        }
    }
    std::string what;
    if (piece.text.front() != 's')
        what = "(outside a frame)";
    else if (unfinished)
        what = "(unfinished)";
    else
        what = DescribeFrame(direction, piece.text);
    std::fprintf(out_, "%s %s %s  %s\n", Stamp(piece.at).c_str(), arrow, printable.c_str(), what.c_str());
    std::fflush(out_);
}

void WireTrace::Add(WireDirection direction, const char *data, size_t size,
                    std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A turn of the line ends whatever the other direction left unfinished.
    Pending &other = pending_[1 - Index(direction)];
    // Without this, a reply could be printed before the request's unfinished tail.
    if (!other.text.empty()) {
        Emit(direction == WireDirection::kToStations ? WireDirection::kFromStations : WireDirection::kToStations,
             other, true);
        other.text.clear();
    }
    Pending &piece = pending_[Index(direction)];
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == 's' && !piece.text.empty()) {
            // A new frame begins: the characters before it are written out.
            Emit(direction, piece, true);
            piece.text.clear();
        }
        // A piece is stamped with the arrival time of the chunk that brought its first character.
        if (piece.text.empty()) piece.at = now;
        piece.text += c;
        // An "e" closes a frame only when the piece began with "s"; the 200-character cap cuts
        // long runs that never end.
        if (c == 'e' && piece.text.front() == 's') {
            Emit(direction, piece, false);
            piece.text.clear();
        } else if (piece.text.size() >= 200) {
            Emit(direction, piece, true);
            piece.text.clear();
        }
    }
}

void WireTrace::Flush(WireDirection direction) {
    std::lock_guard<std::mutex> lock(mutex_);
    Pending &piece = pending_[Index(direction)];
    // Emit skips an empty piece, so flushing a quiet direction writes nothing.
    Emit(direction, piece, true);
    piece.text.clear();
}

void WireTrace::Note(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s    %s\n", Stamp(std::chrono::steady_clock::now()).c_str(), text.c_str());
    std::fflush(out_);
}

}  // namespace qorctl
