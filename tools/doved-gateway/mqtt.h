// The gateway's MQTT client on libmosquitto: one connection with a last
// will, kept by a thread of its own that connects, reconnects with a
// backoff from 1 s to 10 s (also when the broker was away at the start)
// and runs the library's network loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tools/doved-gateway/config.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class MqttClient {
public:
    struct Handlers {
        std::function<void()> connected;  // after every (re)connection
        std::function<void(const std::string &topic, const std::string &payload)> message;
    };

    MqttClient(const MqttConfig &config, std::string willTopic, Handlers handlers);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Starts connecting; false with the reason when the client cannot even
    // be set up (bad TLS files). An unreachable broker is retried.
    bool Start(std::string *error);

    void Subscribe(const std::string &pattern);
    // Queues a message; while the broker is away it is dropped (the whole
    // state goes out again on reconnection).
    void Publish(const std::string &topic, const std::string &payload, bool retain);
    // Publishes the last message of a clean stop and waits (at most
    // timeoutMs) until the broker has it; then disconnects.
    void Finish(const std::string &topic, const std::string &payload, int timeoutMs);

    bool Connected() const;

private:
    static void OnConnect(mosquitto *, void *self, int rc);
    static void OnDisconnect(mosquitto *, void *self, int rc);
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void OnPublish(mosquitto *, void *self, int mid);
    void Run();
    // Waits up to the time given, or until Finish; false once finishing.
    bool Pause(std::chrono::milliseconds time);

    MqttConfig config_;
    std::string willTopic_;
    Handlers handlers_;
    mosquitto *mosq_ = nullptr;
    bool started_ = false;

    mutable std::mutex lock_;
    std::condition_variable published_;
    bool connected_ = false;
    bool finishing_ = false;
    bool sessionUp_ = false;  // the latest connection was accepted
    std::set<int> delivered_;
    std::thread thread_;
};

}  // namespace gateway
