/*
 * Starts test programs with posix_spawn, stdin on /dev/null, and turns their wait statuses into
 * shell-style numbers. RunProcess polls the child's stdout and stderr until both end or a deadline
 * passes, then reaps the child. BackgroundProcess keeps a child running, hands out its stdout line
 * by line from a buffer, and ends it in Stop, which its destructor also calls. Both paths share
 * MakePipe, Environment, Spawn and DecodeStatus.
 */
#include "tests/qorctl/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char **environ;

namespace {

// An end of -1 means the pipe could not be made.
struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe MakePipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of the child, except the copies Spawn puts on 0, 1 and 2,
    // so the reader sees the end of the stream once the child exits.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    return {fds[0], fds[1]};
}

// Drops the names in unset and any name an extra entry sets, then appends the extras. With
// PATH=/bin inherited and extra {"PATH=/x"}, only PATH=/x remains.
std::vector<std::string> Environment(const std::vector<std::string> &extra, const std::vector<std::string> &unset) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool drop = false;
        for (const std::string &u : unset) drop = drop || name == u;
        for (const std::string &e : extra) drop = drop || name == e.substr(0, e.find('='));
        if (!drop) env.push_back(text);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Pointers into the strings' own buffers, plus the null end that argv and envp need. They stay
// valid only while texts lives unchanged.
std::vector<char *> Pointers(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    for (std::string &text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// argv[0] is used as the path without a PATH search. Returns -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string> &argv, std::vector<std::string> env, int stdinFd, int stdoutFd,
            int stderrFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    std::vector<std::string> args = argv;
    std::vector<char *> argp = Pointers(args);
    std::vector<char *> envp = Pointers(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A normal exit gives its code and a signal gives 128 plus its number, so SIGKILL (9) gives 137.
// Anything else gives -1.
int DecodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                         const std::vector<std::string> &unsetEnv, std::chrono::seconds timeout,
                         bool stdoutTerminal) {
    ProcessResult result;
    Pipe out = MakePipe();
    // The pipe is replaced by a pseudo-terminal: its master is read here, and its slave becomes
    // the child's stdout.
    if (stdoutTerminal) {
        close(out.read);
        close(out.write);
        out = {};
        if (openpty(&out.read, &out.write, nullptr, nullptr, nullptr) != 0) {
            result.err = "openpty failed";
            return result;
        }
        // openpty has no close-on-exec flag, so the flag is set afterwards.
        fcntl(out.read, F_SETFD, FD_CLOEXEC);
        fcntl(out.write, F_SETFD, FD_CLOEXEC);
    }
    Pipe err = MakePipe();
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = Spawn(argv, Environment(extraEnv, unsetEnv), devnull, out.write, err.write);
    // The parent's copies of the write ends must close now, or the read ends would never reach
    // their end.
    close(devnull);
    close(out.write);
    close(err.write);
    if (pid < 0) {
        close(out.read);
        close(err.read);
        result.err = "cannot start " + argv[0];
        return result;
    }

    // On the deadline the child is killed and the loop is left with the streams open; the cleanup
    // below closes them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // Zero bytes and a read error both end that stream.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd &fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = DecodeStatus(raw);
    return result;
}

// Splits on '\n'; a closing '\n' adds no empty line, so "a\n\nb\n" gives {"a", "", "b"} and ""
// gives none. A '\r' stays in its line.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

BackgroundProcess::~BackgroundProcess() {
    Stop();
}

// Stderr is appended to the file, or goes to the test's own stderr when the file cannot be opened.
bool BackgroundProcess::Start(const std::vector<std::string> &argv, const std::string &stderrPath) {
    Pipe out = MakePipe();
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int errFd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = Spawn(argv, Environment({}, {}), devnull, out.write, errFd >= 0 ? errFd : 2);
    close(devnull);
    if (errFd >= 0) close(errFd);
    close(out.write);
    if (pid_ < 0) {
        close(out.read);
        return false;
    }
    stdoutFd_ = out.read;
    return true;
}

// Buffered complete lines come first, so one read holding several lines serves several calls. At
// the stream's end the descriptor is closed, and the remaining complete lines still come out
// before false. Text after the last '\n' is never returned.
bool BackgroundProcess::ReadLine(std::string *line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            *line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        if (stdoutFd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{stdoutFd_, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[1024];
        ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n <= 0) {
            close(stdoutFd_);
            stdoutFd_ = -1;
            continue;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

// Sends SIGTERM, then checks up to 100 times 50 ms apart, about 5 s, before SIGKILL and a blocking
// wait. Returns -1 when nothing runs, so the destructor's call after an explicit Stop only
// returns.
int BackgroundProcess::Stop() {
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    int raw = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            return DecodeStatus(raw);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    return DecodeStatus(raw);
}

// The zeroed address asks bind for port 0, so the kernel picks a free port, which getsockname
// reads back. Closing the socket frees it for the test's server.
int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}
