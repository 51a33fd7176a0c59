/*
 * Keeps one libmosquitto connection on a thread of its own. Start sets the will, credentials and
 * TLS, then starts Run, which connects, reconnects with a backoff doubling from 1 s to 10 s, and
 * drives mosquitto_loop; the library's callbacks run on that thread. Callers and callbacks share
 * connected_, sessionUp_, finishing_ and delivered_ under lock_, and each change a waiter needs is
 * signalled on published_. Finish, or failing that the destructor, sets finishing_, disconnects
 * and joins the thread before the handle is destroyed.
 */
#include "tools/doved-gateway/mqtt.h"

#include <mosquitto.h>

#include <chrono>

#include "tools/doved-gateway/driver.h"

namespace gateway {

namespace {

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

}  // namespace

MqttClient::MqttClient(const MqttConfig &config, std::string willTopic, Handlers handlers)
    : config_(config), willTopic_(std::move(willTopic)), handlers_(std::move(handlers)) {
    // A function-local static, so the library is set up once, on the first client built, before
    // any handle exists, and cleaned up at program exit.
    static LibraryInit init;
    // Clean session, with this as user data, so every callback gets this object as self; mosq_ may
    // stay null, which Start reports and the destructor skips.
    mosq_ = mosquitto_new(config_.clientId.c_str(), true, this);
}

MqttClient::~MqttClient() {
    if (mosq_ == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // finishing_ ends Pause and Run's loops, and the disconnect lets the network loop return,
        // so the join below can end.
        finishing_ = true;
    }
    published_.notify_all();
    if (thread_.joinable()) {
        mosquitto_disconnect(mosq_);
        thread_.join();
    }
    mosquitto_destroy(mosq_);
}

bool MqttClient::Pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> guard(lock_);
    // wait_for with a predicate is true when finishing_ was set, so Pause is true after a full
    // wait and false as soon as a stop has begun.
    return !published_.wait_for(guard, time, [this] { return finishing_; });
}

void MqttClient::Run() {
    const std::string broker = config_.host + ":" + std::to_string(config_.port);
    std::chrono::milliseconds backoff(1000);
    bool everConnected = false, reported = false;
    while (true) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (finishing_) return;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Cleared before each attempt, so afterwards it tells whether OnConnect accepted this
            // very connection; only then does the backoff return to 1 s.
            sessionUp_ = false;
        }
        int rc = everConnected ? mosquitto_reconnect(mosq_)
                               : mosquitto_connect(mosq_, config_.host.c_str(), config_.port, config_.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            // One line per outage; a successful connect clears reported.
            if (!reported) LogLine("broker " + broker + ": " + mosquitto_strerror(rc) + "; trying again");
            reported = true;
            if (!Pause(backoff)) return;
            // Waits of 1, 2, 4, 8 s, then 10 s for every later attempt.
            backoff = std::min(backoff * 2, std::chrono::milliseconds(10000));
            continue;
        }
        everConnected = true;
        reported = false;
        // The network loop until the connection ends; when finishing, a
        // few more rounds so that the disconnection goes out.
        int rounds = 0;
        while (rc == MOSQ_ERR_SUCCESS) {
            // A round waits up to 200 ms for traffic; a non-success code means the connection was
            // lost or closed.
            rc = mosquitto_loop(mosq_, 200, 1);
            std::lock_guard<std::mutex> guard(lock_);
            // Once finishing, at most 10 more rounds, about 2 s, even if the loop keeps
            // succeeding.
            if (finishing_ && ++rounds > 10) break;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (finishing_) return;
            if (sessionUp_) backoff = std::chrono::milliseconds(1000);
        }
        if (!Pause(backoff)) return;
    }
}

bool MqttClient::Start(std::string *error) {
    if (mosq_ == nullptr) {
        *error = "cannot make an MQTT client";
        return false;
    }
    mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
    mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
    // A retained "offline" at the configured QoS, which the broker publishes if the connection
    // ends without a disconnection.
    const std::string offline = "offline";
    int rc = mosquitto_will_set(mosq_, willTopic_.c_str(), static_cast<int>(offline.size()), offline.data(),
                                config_.qos, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("last will: ") + mosquitto_strerror(rc);
        return false;
    }
    if (!config_.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                       config_.password.empty() ? nullptr : config_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("username: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (!config_.cafile.empty()) {
        rc = mosquitto_tls_set(mosq_, config_.cafile.c_str(), nullptr,
                               config_.certfile.empty() ? nullptr : config_.certfile.c_str(),
                               config_.keyfile.empty() ? nullptr : config_.keyfile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("TLS: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    // The publishing threads hand their messages to the network loop of
    // this client's own thread.
    mosquitto_threaded_set(mosq_, true);
    thread_ = std::thread([this] { Run(); });
    started_ = true;
    return true;
}

void MqttClient::Subscribe(const std::string &pattern) {
    mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), config_.qos);
}

void MqttClient::Publish(const std::string &topic, const std::string &payload, bool retain) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), config_.qos,
                      retain);
}

void MqttClient::Finish(const std::string &topic, const std::string &payload, int timeoutMs) {
    if (!started_) return;
    int mid = 0;
    int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                               config_.qos, true);
    // Waits only if the message was queued and a connection is up: until OnPublish has recorded
    // its mid or OnDisconnect has cleared connected_, at most timeoutMs.
    if (rc == MOSQ_ERR_SUCCESS && Connected()) {
        std::unique_lock<std::mutex> guard(lock_);
        published_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return delivered_.count(mid) != 0 || !connected_; });
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        finishing_ = true;
    }
    published_.notify_all();
    mosquitto_disconnect(mosq_);
    if (thread_.joinable()) thread_.join();
    // A second Finish returns at once, and the destructor finds no thread to join.
    started_ = false;
}

bool MqttClient::Connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}

void MqttClient::OnConnect(mosquitto *, void *self, int rc) {
    auto *client = static_cast<MqttClient *>(self);
    // A refused CONNACK leaves connected_ and sessionUp_ false, so Run keeps doubling its backoff
    // and the connected handler is not called.
    if (rc != 0) {
        LogLine("broker " + client->config_.host + ":" + std::to_string(client->config_.port) +
                " refused the connection: " + mosquitto_connack_string(rc));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(client->lock_);
        client->connected_ = true;
        client->sessionUp_ = true;
    }
    LogLine("connected to broker " + client->config_.host + ":" + std::to_string(client->config_.port));
    if (client->handlers_.connected) client->handlers_.connected();
}

void MqttClient::OnDisconnect(mosquitto *, void *self, int rc) {
    auto *client = static_cast<MqttClient *>(self);
    {
        std::lock_guard<std::mutex> guard(client->lock_);
        // Only a connection OnConnect accepted is reported lost; a refused one ends here without
        // waking anyone.
        if (!client->connected_) return;
        client->connected_ = false;
    }
    client->published_.notify_all();
    if (rc != 0) LogLine("lost the broker (" + std::string(mosquitto_strerror(rc)) + "); reconnecting");
}

void MqttClient::OnMessage(mosquitto *, void *self, const mosquitto_message *message) {
    auto *client = static_cast<MqttClient *>(self);
    if (!client->handlers_.message || message->topic == nullptr) return;
    std::string payload(static_cast<const char *>(message->payload),
                        message->payload != nullptr ? static_cast<size_t>(message->payloadlen) : 0);
    client->handlers_.message(message->topic, payload);
}

void MqttClient::OnPublish(mosquitto *, void *self, int mid) {
    auto *client = static_cast<MqttClient *>(self);
    {
        std::lock_guard<std::mutex> guard(client->lock_);
        client->delivered_.insert(mid);
        // Keeps at most 4096 ids by dropping the lowest, so the set cannot grow without end.
        if (client->delivered_.size() > 4096) client->delivered_.erase(client->delivered_.begin());
    }
    client->published_.notify_all();
}

}  // namespace gateway
