// The broker client on Paho C++. Paho's callback thread must never wait on a token, so incoming
// messages go through Paho's consumer queue to a delivery thread of ours, and the on-connect
// duty runs on a worker thread that the connected callback only signals.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <mqtt/async_client.h>

#include "gateway/gateway.h"

namespace gateway {
namespace {

// The longest wait for the broker's answer to a subscribe, publish or disconnect. Paho keeps a
// QoS 1 message for a connection it hopes to get back, so an unbounded wait could last forever.
constexpr auto kBrokerWait = std::chrono::seconds(30);

base::Error waitFor(const mqtt::token_ptr& tok) {
    if (!tok->wait_for(kBrokerWait)) {
        return base::Error("timed out waiting for the broker");
    }
    return {};
}

class PahoClient final : public BrokerClient {
  public:
    PahoClient(const BrokerSettings& s, std::function<void()> onConnect, MessageHandler onMessage)
        : settings_(s),
          // No persistence: Paho would otherwise write a folder per client id.
          client_(s.url, s.clientId, nullptr),
          onConnect_(std::move(onConnect)),
          onMessage_(std::move(onMessage)) {
        client_.set_connected_handler([this](const std::string&) { signalConnected(); });
        client_.start_consuming();
        delivery_ = std::thread([this] { deliverMessages(); });
        connectWorker_ = std::thread([this] { runConnectDuties(); });
    }

    ~PahoClient() override {
        stopping_ = true;
        {
            std::lock_guard<std::mutex> lock(connectMu_);
            connectCv_.notify_all();
        }
        connectWorker_.join();
        delivery_.join();
        // A client whose connection failed or broke refuses these with an exception; at
        // destruction there is nobody left to tell.
        try {
            if (client_.is_connected()) {
                client_.disconnect(0)->wait_for(kBrokerWait);
            }
        } catch (const mqtt::exception&) {
        }
        try {
            client_.stop_consuming();
        } catch (const mqtt::exception&) {
        }
    }

    base::Error connect() override {
        // Paho C++ copies of ssl_options and will_options keep pointing into the original's
        // strings, so both stay alive here until the connect has finished (Paho C takes its
        // own copies then).
        mqtt::will_options will(settings_.willTopic, settings_.willPayload, 1, true);
        mqtt::ssl_options ssl;
        mqtt::connect_options opts;
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        opts.set_keep_alive_interval(60);
        opts.set_clean_session(false);
        opts.set_connect_timeout(30);
        opts.set_automatic_reconnect(1, 600);
        if (!settings_.username.empty()) {
            opts.set_user_name(settings_.username);
            opts.set_password(settings_.password);
        }
        opts.set_will(will);
        if (settings_.url.rfind("wss://", 0) == 0) {
            ssl.set_enable_server_cert_auth(true);
            ssl.set_verify(true);  // host name check after the handshake
            if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file) {
                ssl.set_trust_store(file);
            }
            if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir) {
                ssl.ca_path(dir);
            }
            opts.set_ssl(ssl);
        }
        try {
            if (!client_.connect(opts)->wait_for(std::chrono::seconds(35))) {
                return base::Error("timed out waiting for the broker");
            }
        } catch (const mqtt::exception& e) {
            return base::Error(e.what());
        }
        return {};
    }

    base::Error subscribe(const std::string& topic) override {
        try {
            auto tok = client_.subscribe(topic, 1);
            if (auto err = waitFor(tok)) {
                return err;
            }
            auto codes = tok->get_subscribe_response().get_reason_codes();
            if (!codes.empty() && codes[0] >= 0x80) {
                return base::Error("subscription refused by the broker");
            }
        } catch (const mqtt::exception& e) {
            return base::Error(e.what());
        }
        return {};
    }

    base::Error publish(const std::string& topic, const std::string& payload,
                        bool retained) override {
        try {
            return waitFor(client_.publish(topic, payload.data(), payload.size(), 1, retained));
        } catch (const mqtt::exception& e) {
            return base::Error(e.what());
        }
    }

    bool isConnected() const override { return client_.is_connected(); }

    bool runsOnOwnThread() const {
        auto self = std::this_thread::get_id();
        return self == delivery_.get_id() || self == connectWorker_.get_id();
    }

    void disconnect(std::chrono::milliseconds grace) override {
        try {
            client_.disconnect(static_cast<int>(grace.count()))->wait_for(kBrokerWait);
        } catch (const mqtt::exception&) {
            // A client that lost its connection has nothing left to close.
        }
    }

  private:
    void signalConnected() {
        std::lock_guard<std::mutex> lock(connectMu_);
        ++connections_;
        connectCv_.notify_all();
    }

    void runConnectDuties() {
        int handled = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(connectMu_);
            connectCv_.wait(lock, [&] { return stopping_ || connections_ > handled; });
            if (stopping_) {
                return;
            }
            handled = connections_;
            lock.unlock();
            onConnect_();
        }
    }

    void deliverMessages() {
        while (!stopping_) {
            mqtt::const_message_ptr msg;
            if (client_.try_consume_message_for(&msg, std::chrono::milliseconds(100)) && msg) {
                onMessage_(msg->get_topic(), msg->to_string());
            }
        }
    }

    BrokerSettings settings_;
    mqtt::async_client client_;
    std::function<void()> onConnect_;
    MessageHandler onMessage_;
    std::atomic<bool> stopping_{false};
    std::mutex connectMu_;
    std::condition_variable connectCv_;
    int connections_ = 0;
    std::thread delivery_;
    std::thread connectWorker_;
};

}  // namespace

std::shared_ptr<BrokerClient> makePahoClient(const BrokerSettings& settings,
                                             std::function<void()> onConnect,
                                             MessageHandler onMessage) {
    // The last reference may be dropped on one of the client's own threads (a reply or the
    // on-connect duty finishing after the gateway moved on); that thread cannot join itself, so
    // the client is then destroyed on a short-lived thread instead.
    return std::shared_ptr<PahoClient>(
        new PahoClient(settings, std::move(onConnect), std::move(onMessage)), [](PahoClient* c) {
            if (c->runsOnOwnThread()) {
                std::thread([c] { delete c; }).detach();
            } else {
                delete c;
            }
        });
}

}  // namespace gateway
