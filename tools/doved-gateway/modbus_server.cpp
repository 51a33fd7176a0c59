/*
 * Serves Modbus TCP clients over the station maps of the configured units. Start opens the
 * listening socket and the Accept thread. Accept gives each connection its own Client and Serve
 * thread, kept in `clients_` under `clientsLock_`. Serve lets libmodbus receive and reply, while
 * modbus_map decides what a request means. A read is answered from a fresh enough station image
 * when the gateway has one; otherwise the request becomes a BusJob queued on the unit's port
 * worker, and the thread waits for its outcome. `stop_` ends every loop, and Stop joins the
 * acceptor first and then every client thread; the destructor calls it, and only the first call
 * does anything.
 */
#include "tools/doved-gateway/modbus_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>

#include "tools/doved-gateway/driver.h"
#include "tools/doved-gateway/gateway.h"
#include "tools/doved-gateway/modbus_map.h"
#include "tools/doved-gateway/port_worker.h"

namespace gateway {

namespace {

using namespace std::chrono_literals;

// Gives "a.b.c.d:port" for IPv4 and "[addr]:port" for IPv6; any other family gives "[?]:0".
std::string PeerName(const sockaddr_storage &address) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        port = ntohs(in6.sin6_port);
    }
    // Appended, not a literal + a temporary: GCC 12 at -O3 warns falsely
    // (-Wrestrict) inside std::string for the latter.
    std::string name = "[";
    name += host;
    name += "]:";
    name += std::to_string(port);
    return name;
}

// The libmodbus objects of one client, freed with it.
struct Context {
    modbus_t *ctx = nullptr;
    modbus_mapping_t *map = nullptr;
    ~Context() {
        if (map != nullptr) modbus_mapping_free(map);
        if (ctx != nullptr) modbus_free(ctx);
    }
};

// The rest of a request that libmodbus read only up to a function code it
// does not know, as far as the MBAP header says, each part waited for at
// most 500 ms; the length read.
int Complete(int fd, uint8_t *adu, int length) {
    int missing = modbus::AduMissing(adu, length);
    while (missing > 0) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 500) <= 0) break;
        const ssize_t got = recv(fd, adu + length, static_cast<size_t>(missing), 0);
        if (got <= 0) break;
        length += static_cast<int>(got);
        missing -= static_cast<int>(got);
    }
    return length;
}

bool IsRead(modbus::Action action) {
    return action == modbus::Action::ReadHolding || action == modbus::Action::ReadCoils ||
           action == modbus::Action::ReadInput;
}

}  // namespace

ModbusServer::ModbusServer(const ModbusConfig &config, std::map<int, ModbusUnit> units, Gateway &gateway, bool verbose)
    : config_(config), units_(std::move(units)), gateway_(gateway), verbose_(verbose) {}

ModbusServer::~ModbusServer() { Stop(); }

bool ModbusServer::Start(std::string *error) {
    const std::string where = config_.host + ":" + std::to_string(config_.port);
    // The libmodbus context is used only to open the listening socket. It is freed straight away
    // and only the descriptor is kept.
    modbus_t *ctx = modbus_new_tcp_pi(config_.host.c_str(), std::to_string(config_.port).c_str());
    if (ctx == nullptr) {
        *error = "modbus: cannot listen on " + where + ": " + modbus_strerror(errno);
        return false;
    }
    listenFd_ = modbus_tcp_pi_listen(ctx, 16);
    // errno is saved before modbus_free, which could change it.
    const int listenErrno = errno;
    modbus_free(ctx);
    if (listenFd_ < 0) {
        *error = "modbus: cannot listen on " + where + ": " + std::strerror(listenErrno);
        return false;
    }
    LogLine("modbus: listening on " + where + ", units " + std::to_string(units_.size()));
    // The acceptor starts last, once `listenFd_` is valid.
    acceptor_ = std::thread([this] { Accept(); });
    return true;
}

void ModbusServer::Stop() {
    // exchange makes a second call, for example from the destructor, return at once.
    if (stop_.exchange(true)) return;
    // The acceptor is joined before clients are touched, so no new client can be added while they
    // are being shut down.
    if (acceptor_.joinable()) acceptor_.join();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    {
        std::lock_guard<std::mutex> guard(clientsLock_);
        for (auto &client : clients_) {
            std::lock_guard<std::mutex> fdGuard(client->lock);
            // shutdown, not close, makes a blocked modbus_receive in Serve return. The client lock
            // pairs with Serve closing and clearing `fd`, so a descriptor already closed is never
            // shut down.
            if (client->fd >= 0) shutdown(client->fd, SHUT_RDWR);
        }
    }
    Reap(true);
}

// Ended clients are moved out under the list lock but joined after it is released, so the acceptor
// and Stop are not held up while a thread finishes. With `all`, every client is taken, finished or
// not.
void ModbusServer::Reap(bool all) {
    std::vector<std::unique_ptr<Client>> ended;
    {
        std::lock_guard<std::mutex> guard(clientsLock_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (all || (*it)->done.load()) {
                ended.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &client : ended) {
        if (client->thread.joinable()) client->thread.join();
    }
}

void ModbusServer::Accept() {
    while (!stop_.load()) {
        pollfd waiting{listenFd_, POLLIN, 0};
        // The 200 ms poll lets the loop notice `stop_` and reap finished clients even when nobody
        // connects.
        const int ready = poll(&waiting, 1, 200);
        Reap(false);
        if (ready <= 0) continue;
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr *>(&address), &size, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::string peer = PeerName(address);
        std::lock_guard<std::mutex> guard(clientsLock_);
        if (static_cast<int>(clients_.size()) >= kMaxClients) {
            LogLine("modbus: client " + peer + " refused: " + std::to_string(kMaxClients) + " clients already");
            close(fd);
            continue;
        }
        const int one = 1;
        // Replies are sent without waiting to be combined with later data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A client that vanished without closing (a PLC switched off) would
        // hold its place for ever: keep-alive probes after 60 s of silence
        // end it within some 90 s. An idle client that is there stays.
        const int idle = 60, interval = 10, count = 3;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        // 60 s of idle time plus 3 probes at 10 s apart gives the 90 s.
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->peer = peer;
        Client &served = *client;
        clients_.push_back(std::move(client));
        // The Client lives behind a unique_ptr, so the reference captured stays valid while the
        // list changes. The thread is set while `clientsLock_` is still held, so Reap never sees a
        // Client whose thread is not yet assigned.
        served.thread = std::thread([this, &served] { Serve(served); });
    }
}

void ModbusServer::Serve(Client &client) {
    if (verbose_) LogLine("modbus: client " + client.peer + " connected");
    Context c;
    // The address given is never connected to. The context only frames requests and replies on the
    // client's socket, set just below.
    c.ctx = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
    // Sizes the scratch tables to the map: 128 coils, no discrete inputs, 16 holding registers and
    // 16 input registers. A read answer is indexed from its first address, so every address Decode
    // allows fits.
    c.map = modbus_mapping_new(128, 0, 16, 16);
    std::string ending = "gone";
    if (c.ctx == nullptr || c.map == nullptr) {
        ending = "dropped: no memory for its context";
    } else {
        modbus_set_socket(c.ctx, client.fd);
        uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_.load()) {
            int length = modbus_receive(c.ctx, adu);
            if (length < 0) break;  // closed, reset, or a request that never ended
            if (length == 0) continue;
            // A request for a function libmodbus does not know is read only up to its function
            // code; the rest is fetched here before the check.
            length = Complete(client.fd, adu, length);
            if (!modbus::AduConsistent(adu, length)) {
                ending = "dropped: a request whose header does not match its length";
                break;
            }
            const modbus::Request request = modbus::Decode(adu, length);
            if (request.action == modbus::Action::Refuse) {
                modbus_reply_exception(c.ctx, adu, request.exception);
                continue;
            }
            auto unit = units_.find(request.unit);
            if (unit == units_.end()) {
                // A unit with no configured station gets exception 0x0A.
                modbus_reply_exception(c.ctx, adu, modbus::kPathUnavailable);
                continue;
            }
            const ModbusUnit &target = unit->second;
            const bool read = IsRead(request.action);
            std::optional<StationBytes> groups;
            if (read)
                groups = gateway_.FreshStationImage(target.worker->Id(), target.station,
                                                    std::chrono::milliseconds(target.periodMs));
            BusOutcome outcome;
            if (groups) {
                outcome.result = QOR_DONE;
                outcome.groups = *groups;
            } else {
                auto job = std::make_shared<BusJob>();
                job->action = request.action;
                job->station = target.station;
                job->group = request.group;
                job->bit = request.bit;
                job->value = request.value;
                job->values = request.values;
                std::future<BusOutcome> answer = job->outcome.get_future();
                target.worker->QueueBus(job);
                // While the bus is busy for it, a client that hangs up is
                // let go: a job of its not yet begun never reaches the bus.
                bool gone = false;
                // The wait is cut into 20 ms slices so a hangup or `stop_` is noticed. `abandoned`
                // keeps a job that has not yet begun off the bus, and the thread ends without a
                // reply.
                while (answer.wait_for(20ms) != std::future_status::ready) {
                    pollfd hangup{client.fd, POLLRDHUP, 0};
                    if (stop_.load() || (poll(&hangup, 1, 0) > 0 && (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
                        job->abandoned = true;
                        gone = true;
                        break;
                    }
                }
                if (gone) {
                    ending = "gone while its request waited for the bus";
                    break;
                }
                outcome = answer.get();
            }
            // QOR_FAILED means the station did not answer, giving 0x0B. Any other result that is
            // not done gives 0x04.
            if (outcome.result == QOR_FAILED) {
                modbus_reply_exception(c.ctx, adu, modbus::kTargetFailed);
                continue;
            }
            if (outcome.result != QOR_DONE) {  // rejected, or its field equipment
                modbus_reply_exception(c.ctx, adu, modbus::kDeviceFailure);
                continue;
            }
            if (!read) {
                // Acknowledged: libmodbus echoes the request as the answer
                // (into a scratch map).
                modbus_reply(c.ctx, adu, length, c.map);
                continue;
            }
            const modbus::ReadAnswer values = modbus::Answer(request, outcome.groups);
            if (values.exception != 0) {
                modbus_reply_exception(c.ctx, adu, values.exception);
                continue;
            }
            for (size_t i = 0; i < values.values.size(); ++i) {
                const size_t at = static_cast<size_t>(request.first) + i;
                // Values go into the table at their own addresses, so libmodbus's reply to the
                // same request takes them from there. Holding registers from 3 with count 2 fill
                // `tab_registers[3]` and [4].
                if (request.action == modbus::Action::ReadCoils)
                    c.map->tab_bits[at] = static_cast<uint8_t>(values.values[i]);
                else if (request.action == modbus::Action::ReadHolding)
                    c.map->tab_registers[at] = values.values[i];
                else
                    c.map->tab_input_registers[at] = values.values[i];
            }
            modbus_reply(c.ctx, adu, length, c.map);
        }
    }
    // A client that leaves mid-request or is dropped is worth a line; one
    // that leaves between requests only with -v.
    if (verbose_ || ending != "gone") LogLine("modbus: client " + client.peer + " " + ending);
    {
        // The close happens under the client lock, so Stop's shutdown never acts on a closed or
        // reused descriptor.
        std::lock_guard<std::mutex> guard(client.lock);
        close(client.fd);
        client.fd = -1;
    }
    // `done` is set last, after the close, so Reap(false) joins this thread only once it owns
    // nothing more.
    client.done = true;
}

}  // namespace gateway
