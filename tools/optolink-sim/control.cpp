// The control line: command parsing and the replies, and the thread that
// serves them on a pseudo-terminal.
#include "tools/optolink-sim/control.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/optolink-sim/control_text.h"
#include "tools/optolink-sim/pty_line.h"

namespace optolink_sim {
namespace {

using control_text::Hex;
using control_text::Unhex;
using control_text::Unhex16;
using control_text::Words;

using Clock = std::chrono::steady_clock;

// A command line longer than this is line noise, not a command.
constexpr size_t kLongestCommand = 64 * 1024;
// A reply that cannot be written for this long (nobody reads the other
// end) is given up, so that the thread never hangs on a full queue.
constexpr auto kStuckWrite = std::chrono::seconds(2);

// The whole text must be a decimal number within low to high; trailing characters or an empty text
// fail.
bool ParseInt(const std::string &text, int low, int high, int *value) {
    const char *end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, *value);
    return fault == std::errc() && stop == end && !text.empty() && *value >= low && *value <= high;
}

// One field of a response, NAME or NAME=VALUE, named as the fault
// switches are; junk-before and raw take hex, and "raw=" is an empty raw
// reply (absent raw is the station's own reply).
bool ApplyField(const std::string &field, Response *response, std::string *error) {
    const size_t equals = field.find('=');
    const std::string name = field.substr(0, equals);
    const bool hasValue = equals != std::string::npos;
    const std::string value = hasValue ? field.substr(equals + 1) : "";
    // A name picks at most one flag, and a flag is set only when the field carries no "=VALUE".
    bool *flag = name == "silent"             ? &response->silent
                 : name == "field-fault"      ? &response->fieldFault
                 : name == "wrong-checksum"   ? &response->wrongChecksum
                 : name == "outside-alphabet" ? &response->outsideAlphabet
                 : name == "never-ends"       ? &response->neverEnds
                 : name == "drop-ack"         ? &response->dropAck
                                              : nullptr;
    if (flag != nullptr) {
        if (hasValue) {
            *error = "field \"" + name + "\" takes no value";
            return false;
        }
        *flag = true;
        return true;
    }
    int *number = name == "answer-as"        ? &response->answerAs
                  : name == "truncate-after" ? &response->truncateAfter
                  : name == "delay-ms"       ? &response->delayMs
                                             : nullptr;
    if (number != nullptr) {
        // truncate-after alone accepts -1; answer-as goes up to 255 and the others up to 600000.
        // Thus "truncate-after=-1" passes and "answer-as=300" fails.
        const int low = name == "truncate-after" ? -1 : 0;
        const int high = name == "answer-as" ? 255 : 600000;
        if (!hasValue || !ParseInt(value, low, high, number)) {
            *error = "bad number in \"" + field + "\"";
            return false;
        }
        return true;
    }
    if (name == "burst") {
        // The value must be SIZE:GAP_MS, for example "burst=4:50": size 1 to 1000, gap 0 to
        // 600000. A missing colon is refused.
        const size_t colon = value.find(':');
        if (!hasValue || colon == std::string::npos ||
            !ParseInt(value.substr(0, colon), 1, 1000, &response->burstSize) ||
            !ParseInt(value.substr(colon + 1), 0, 600000, &response->burstGapMs)) {
            *error = "bad burst in \"" + field + "\" (SIZE:GAP_MS)";
            return false;
        }
        return true;
    }
    if (name == "junk-before" || name == "raw") {
        std::string bytes;
        // A bare "raw" or "junk-before" with no "=" is refused; "raw=" passes with an empty byte
        // string.
        if (!hasValue || !Unhex(value, &bytes)) {
            *error = "bad hex in \"" + field + "\"";
            return false;
        }
        if (name == "raw") {
            response->raw = bytes;
        } else {
            response->junkBefore = bytes;
        }
        return true;
    }
    *error = "unknown field \"" + name + "\"";
    return false;
}

std::string Error(const std::string &reason) { return "error " + reason; }

}  // namespace

// Splits the line into words and answers with "ok ..." or "error ...". The epoch is the time
// origin for the offsets in "log" replies, and "reset" moves it to now.
std::string ExecuteControlCommand(Simulator &simulator, const std::string &line,
                                  Clock::time_point *epoch) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return Error("empty command");
    const std::string &command = words[0];
    // True when exactly count words follow the command.
    auto arguments = [&words](size_t count) { return words.size() == count + 1; };

    if (command == "reset" || command == "clear-log" || command == "hangup" ||
        command == "received" || command == "log") {
        if (!arguments(0)) return Error(command + " takes no arguments");
        if (command == "reset") {
            simulator.Reset();
            *epoch = Clock::now();
            return "ok";
        }
        if (command == "clear-log") {
            simulator.ClearLog();
            return "ok";
        }
        if (command == "hangup") {
            simulator.Hangup();
            return "ok";
        }
        if (command == "received") {
            const std::vector<std::string> frames = simulator.Received();
            std::string reply = "ok " + std::to_string(frames.size());
            for (const std::string &frame : frames) {
                reply += ' ';
                reply += Hex(frame);
            }
            return reply;
        }
        // "log" lists each frame as direction ("<" for received, ">" otherwise), the microseconds
        // since the epoch, the hex note and the hex text, joined by commas.
        const std::vector<Frame> log = simulator.FrameLog();
        std::string reply = "ok " + std::to_string(log.size());
        for (const Frame &frame : log) {
            const auto offset =
                std::chrono::duration_cast<std::chrono::microseconds>(frame.at - *epoch).count();
            reply += std::string(" ") + (frame.received ? "<" : ">") + "," +
                     std::to_string(offset) + "," + Hex(frame.note) + "," + Hex(frame.text);
        }
        return reply;
    }

    // The stall time must lie between 0 and 600000 ms, and it must be the only argument.
    if (command == "stall") {
        int milliseconds = 0;
        if (!arguments(1) || !ParseInt(words[1], 0, 600000, &milliseconds)) {
            return Error("stall needs a time of 0 to 600000 ms");
        }
        simulator.Stall(std::chrono::milliseconds(milliseconds));
        return "ok";
    }
    if (command == "inject") {
        std::string text;
        if (!arguments(1) || !Unhex(words[1], &text)) return Error("inject needs a text in hex");
        simulator.Inject(text);
        return "ok";
    }

    // Every command that follows here needs a station as its first argument.
    if (command != "set" && command != "remove" && command != "get" && command != "default" &&
        command != "queue") {
        return Error("unknown command \"" + command + "\"");
    }
    int station = 0;
    // The station is checked before the argument count, so a bad station is reported first.
    if (words.size() < 2 || !ParseInt(words[1], 0, 255, &station)) {
        return Error(command + " needs a station 0 to 255");
    }
    if (command == "set") {
        StationImage image;
        // "set" takes exactly the station, 16 group bytes and 16 mask bytes, each list as one hex
        // word.
        if (!arguments(3) || !Unhex16(words[2], image.groups) || !Unhex16(words[3], image.masks)) {
            return Error("set needs a station, 16 group bytes and 16 mask bytes in hex");
        }
        simulator.SetStation(station, image);
        return "ok";
    }
    if (command == "remove" || command == "get") {
        if (!arguments(1)) return Error(command + " takes a station only");
        if (command == "remove") {
            simulator.RemoveStation(station);
            return "ok";
        }
        const std::optional<StationImage> image = simulator.Station(station);
        // An unknown station is a successful "ok none" reply, not an error.
        if (!image) return "ok none";
        return "ok " + Hex(image->groups) + " " + Hex(image->masks);
    }
    // The fields from the third word on are applied to a fresh Response, so with no fields the
    // station gets a plain Response. The first bad field ends the command before the simulator is
    // touched.
    Response response;
    std::string error;
    for (size_t i = 2; i < words.size(); ++i) {
        if (!ApplyField(words[i], &response, &error)) return Error(error);
    }
    if (command == "default") {
        simulator.SetDefaultResponse(station, response);
    } else {
        simulator.QueueResponse(station, response);
    }
    return "ok";
}

// State shared between the owning ControlLine and its server thread. Only the atomic stopping flag
// is written from both sides while the thread runs.
struct ControlLine::State {
    Simulator *simulator = nullptr;
    std::string path;
    int master = -1;
    int hold = -1;  // a slave descriptor of our own, so the master never hangs up
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stopping{false};
    std::thread server;
    Clock::time_point epoch = Clock::now();

    // Hands the write the stop flag and the kStuckWrite limit. Serve ignores whether the reply
    // went out.
    bool WriteAll(const std::string &text) {
        return WriteAllOrGiveUp(master, text.data(), text.size(), stopping, kStuckWrite);
    }

    // Waits without a timeout on the master and on the wake pipe. Input is cut into lines at '\n',
    // and each line is answered with its reply and a '\n'. Bytes of a line that has not ended stay
    // in pending from one read to the next.
    void Serve() {
        std::string pending;
        bool overlong = false;
        char chunk[4096];
        while (!stopping) {
            pollfd ready[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
            if (poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake byte is never read, so each poll after a wake returns at once. The loop
            // then sees stopping, which the destructor sets before it writes the byte.
            if (ready[1].revents != 0) continue;  // woken to stop
            if ((ready[0].revents & POLLNVAL) != 0) return;
            // An event without input, such as a hangup, would make poll return at once; the 20 ms
            // pause keeps the loop from spinning.
            if ((ready[0].revents & POLLIN) == 0) {
                poll(nullptr, 0, 20);  // nobody at the other end yet
                continue;
            }
            const ssize_t got = read(master, chunk, sizeof chunk);
            // A zero read or a lasting error does not end the thread. It waits 20 ms and tries
            // again, so a client can come back.
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                poll(nullptr, 0, 20);
                continue;
            }
            for (ssize_t i = 0; i < got; ++i) {
                const char c = chunk[i];
                if (c != '\n') {
                    // Past kLongestCommand, characters are dropped but the line is still read to
                    // its newline. A 70000-character line then gets one error reply, and the state
                    // is reset for the next line.
                    if (pending.size() < kLongestCommand) {
                        pending += c;
                    } else {
                        overlong = true;
                    }
                    continue;
                }
                // A line ending in CRLF is read like one ending in LF.
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                const std::string reply =
                    overlong ? Error("command longer than " + std::to_string(kLongestCommand) +
                                     " characters")
                             : ExecuteControlCommand(*simulator, pending, &epoch);
                pending.clear();
                overlong = false;
                WriteAll(reply + "\n");
            }
        }
    }
};

ControlLine::ControlLine() : state_(std::make_unique<State>()) {}

// Sets the flag, then writes a byte so the blocked poll returns, then joins. Descriptors are
// closed only after the join, so the thread never polls a closed descriptor. A descriptor still at
// -1, as in a line whose Open failed early, is skipped.
ControlLine::~ControlLine() {
    state_->stopping = true;
    if (state_->wakeWrite >= 0) {
        const char byte = 'x';
        if (write(state_->wakeWrite, &byte, 1) < 0) {
            // The pipe is full or gone: the flag still stops the thread.
        }
    }
    if (state_->server.joinable()) state_->server.join();
    for (int fd : {state_->master, state_->hold, state_->wakeRead, state_->wakeWrite}) {
        if (fd >= 0) close(fd);
    }
}

// On any failure the partly built line is destroyed on return. Its destructor closes what was
// opened and skips the join, because no thread was started. The error reads "control line: CALL:
// strerror(errno)".
std::unique_ptr<ControlLine> ControlLine::Open(Simulator &simulator, std::string *error) {
    std::unique_ptr<ControlLine> control(new ControlLine());
    State &state = *control->state_;
    state.simulator = &simulator;
    auto fail = [error](const std::string &what) {
        if (error != nullptr) *error = "control line: " + what + ": " + std::strerror(errno);
        return nullptr;
    };
    // Raw before the client opens it: commands and replies cross unchanged.
    std::string failedCall;
    if (!OpenRawPty(&state.master, &state.hold, &state.path, &failedCall)) return fail(failedCall);
    const int flags = fcntl(state.master, F_GETFL);
    // A non-blocking master lets the server thread's reads return at once instead of waiting.
    if (flags < 0 || fcntl(state.master, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
    int wake[2];
    // Non-blocking, so that the destructor's wake write can never block; close-on-exec keeps the
    // pipe out of child processes.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe2");
    state.wakeRead = wake[0];
    state.wakeWrite = wake[1];
    // The thread holds a reference to State, which lives on the heap behind state_. It stays at
    // one address while the ControlLine is moved, and the destructor joins before State is freed.
    state.server = std::thread([&state] { state.Serve(); });
    return control;
}

std::string ControlLine::Path() const { return state_->path; }

}  // namespace optolink_sim
