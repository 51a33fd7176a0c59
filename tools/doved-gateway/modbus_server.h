// The gateway's Modbus TCP server on libmodbus: one unit per polled
// station (its number plus its port's unit_offset), the map of
// modbus_map.h, reads from the station image cache while it is younger
// than the station's poll period, everything else through the port's
// worker, ahead of its polls.
//
// One thread accepts; each client has a thread of its own with its own
// libmodbus context. libmodbus reads a request to its end before it
// returns (waiting up to its byte time-out for each part), so clients
// served by one thread would wait for the slowest; and a client's thread
// may wait for the bus while the others are answered from the cache.
// Workers never see a socket: they fulfil a promise, and a client that has
// gone only leaves its answer unsent.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/doved-gateway/config.h"

namespace gateway {

class Gateway;
class PortWorker;

struct ModbusUnit {
    PortWorker *worker = nullptr;
    int station = 0;
    int periodMs = 1000;
};

class ModbusServer {
public:
    ModbusServer(const ModbusConfig &config, std::map<int, ModbusUnit> units, Gateway &gateway, bool verbose);
    ~ModbusServer();
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // Listens and starts accepting; false with the reason when the address
    // cannot be had.
    bool Start(std::string *error);
    // Closes the listening socket and every connection; returns when every
    // client's thread has ended.
    void Stop();

    // At most this many clients at once; one more is closed at once.
    static constexpr int kMaxClients = 32;

private:
    struct Client {
        int fd = -1;
        std::string peer;
        std::mutex lock;  // guards fd against Stop's shutdown
        std::atomic<bool> done{false};
        std::thread thread;
    };

    void Accept();
    void Serve(Client &client);
    void Reap(bool all);

    ModbusConfig config_;
    std::map<int, ModbusUnit> units_;
    Gateway &gateway_;
    bool verbose_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex clientsLock_;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace gateway
