/*
 * Runs a mosquitto broker as a child process on a loopback port, with its configuration in a
 * temporary folder, and a client that records every message matching its subscription pattern.
 * Start launches the broker and polls the port until it takes TCP connections; the destructor
 * stops it and removes the files. Subscriber connects from its constructor and subscribes in the
 * connect callback. The library's network thread appends messages under lock_, and the wait
 * methods block on arrived_, which both callbacks notify.
 */
#include "tests/gateway/mqtt_fixture.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
};

}  // namespace

Broker::Broker() : port_(FreeLoopbackPort()) {
    char pattern[] = "/tmp/doved-broker-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so dir_ must copy it before pattern leaves
    // scope.
    dir_ = mkdtemp(pattern);
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
}

Broker::~Broker() {
    process_.Stop();
    std::remove((dir_ + "/mosquitto.conf").c_str());
    std::remove((dir_ + "/mosquitto.log").c_str());
    rmdir(dir_.c_str());
}

bool Broker::Start() {
    if (!process_.Start({"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log")) return false;
    // 200 tries at 25 ms apart give the broker about five seconds before Start reports failure.
    for (int i = 0; i < 200; ++i) {
        if (Accepts(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void Broker::Kill() {
    // SIGKILL first, so the broker cannot shut down cleanly; Stop then cleans up the process.
    if (process_.Pid() > 0) kill(process_.Pid(), SIGKILL);
    process_.Stop();
}

Subscriber::Subscriber(int port, const std::string &pattern) : pattern_(pattern) {
    // A function-local static, so mosquitto_lib_init runs once for all subscribers.
    static LibraryInit init;
    // this is the userdata, which the static callbacks cast back to reach the instance.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, &Subscriber::OnMessage);
    mosquitto_connect_callback_set(mosq_, &Subscriber::OnConnect);
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
    std::unique_lock<std::mutex> guard(lock_);
    // Waits up to 5 s for OnConnect; on time-out the constructor returns anyway and Connected()
    // reports false.
    arrived_.wait_for(guard, std::chrono::seconds(5), [this] { return connected_; });
}

Subscriber::~Subscriber() {
    mosquitto_disconnect(mosq_);
    // The loop stops only after the disconnect, so no callback touches the object once it is
    // destroyed.
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

void Subscriber::OnConnect(mosquitto *mosq, void *self, int rc) {
    auto *subscriber = static_cast<Subscriber *>(self);
    if (rc != 0) return;
    // Subscribing here, at QoS 1, repeats the subscription on every successful connect.
    mosquitto_subscribe(mosq, nullptr, subscriber->pattern_.c_str(), 1);
    {
        std::lock_guard<std::mutex> guard(subscriber->lock_);
        subscriber->connected_ = true;
    }
    subscriber->arrived_.notify_all();
}

void Subscriber::OnMessage(mosquitto *, void *self, const mosquitto_message *message) {
    auto *subscriber = static_cast<Subscriber *>(self);
    Message m;
    m.topic = message->topic;
    // Copied by length, so zero bytes inside the payload are kept.
    m.payload.assign(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    m.retained = message->retain;
    m.at = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(subscriber->lock_);
        subscriber->messages_.push_back(std::move(m));
    }
    subscriber->arrived_.notify_all();
}

std::vector<Message> Subscriber::Messages() const {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

std::map<std::string, Message> Subscriber::Latest() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::map<std::string, Message> latest;
    // messages_ is in arrival order, so later messages overwrite earlier ones of the same topic.
    for (const Message &m : messages_) latest[m.topic] = m;
    return latest;
}

Message Subscriber::WaitFor(const std::string &topic, const std::function<bool(const std::string &)> &test,
                            std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    Message found;
    arrived_.wait_for(guard, timeout, [&] {
        // Newest first: the first message on topic that fails the test ends the search unless it
        // is stale. For example, with [open, stale] and a test for open, stale is skipped and open
        // matches.
        for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
            if (it->topic != topic) continue;
            if (test(it->payload)) {
                found = *it;
                return true;
            }
            // A gate that went stale for a moment on a loaded machine does
            // not hide the state before it.
            if (it->payload.find("\"quality\":\"stale\"") == std::string::npos) return false;
        }
        return false;
    });
    return found;
}

Message Subscriber::WaitFor(const std::string &topic, const std::string &payload, std::chrono::milliseconds timeout) {
    return WaitFor(topic, [&](const std::string &p) { return p == payload; }, timeout);
}

Message Subscriber::WaitForNew(size_t index, const std::string &topic, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    Message found;
    // Only messages at position index or later count, so a caller passes Messages().size() taken
    // before acting.
    arrived_.wait_for(guard, timeout, [&] {
        for (size_t i = index; i < messages_.size(); ++i) {
            if (messages_[i].topic == topic) {
                found = messages_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

void Subscriber::Publish(const std::string &topic, const std::string &payload) {
    // QoS 1, not retained.
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

bool Subscriber::Connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}
