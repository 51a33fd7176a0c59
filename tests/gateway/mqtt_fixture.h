// A real broker for the gateway's tests (Debian's mosquitto on 127.0.0.1
// on a free port, started and stopped by the test) and a subscriber that
// records what arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/qorctl/process.h"

struct mosquitto;

class Broker {
public:
    Broker();  // picks a free port and a folder for its configuration
    ~Broker();
    bool Start();  // runs mosquitto and waits until it takes connections
    void Kill();   // SIGKILL: gone without a word, its retained messages with it
    int Port() const { return port_; }

private:
    int port_ = 0;
    std::string dir_;
    BackgroundProcess process_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::steady_clock::time_point at;
};

class Subscriber {
public:
    explicit Subscriber(int port, const std::string &pattern = "#");
    ~Subscriber();

    // Every message so far, in order of arrival.
    std::vector<Message> Messages() const;
    // The latest message of each topic.
    std::map<std::string, Message> Latest() const;
    // Waits until the latest message of topic satisfies the test (stale
    // gate states after it left aside); the message that did, or an empty
    // topic on time-out.
    Message WaitFor(const std::string &topic, const std::function<bool(const std::string &)> &test,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    Message WaitFor(const std::string &topic, const std::string &payload,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the first message on topic that arrives after index
    // messages (Messages().size() taken before).
    Message WaitForNew(size_t index, const std::string &topic, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Publish(const std::string &topic, const std::string &payload);
    bool Connected() const;

private:
    static void OnMessage(mosquitto *, void *self, const struct mosquitto_message *message);
    static void OnConnect(mosquitto *, void *self, int rc);
    mosquitto *mosq_ = nullptr;
    std::string pattern_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Message> messages_;
    bool connected_ = false;
};
