// The broker client on Paho C++. Paho's callback thread must never wait on a token, so its
// callbacks only hand work to two lanes of ours: the delivery lane, which passes each message on
// in arrival order, and the on-connect lane, which runs the subscription duty. Waits on a token
// go through an action listener that a stop request can cut short.
#include <cstdlib>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "gateway/gateway.h"
#include "platform/platform.h"

namespace gateway {
namespace {

// What may wait on the delivery lane while the handlers fall behind: commands are capped at
// 64 KB each, console keystrokes are a few bytes, so only a flood comes near it.
constexpr std::size_t kInboundLimit = std::size_t{4} << 20;

// Signals the end of one asynchronous action; the outcome is read by a waiter that may give up
// early on a stop request or a time limit.
class ActionWaiter final : public mqtt::iaction_listener {
  public:
    void on_success(const mqtt::token&) override { finish(""); }
    void on_failure(const mqtt::token& tok) override {
        std::string why = "return code " + std::to_string(tok.get_return_code());
        finish(why);
    }

    // True when the action ended within `limit` (and not cut short by `stop`); *failure then
    // holds its error text, empty on success.
    bool wait(std::stop_token stop, std::chrono::milliseconds limit, std::string* failure)
        EXCLUDES(mu_) {
        base::MutexLock lock(mu_);
        bool ended =
            done_.wait_for(mu_.native(), stop, limit, [this]() REQUIRES(mu_) { return finished_; });
        if (ended) {
            *failure = failure_;
        }
        return ended;
    }

  private:
    void finish(std::string failure) EXCLUDES(mu_) {
        {
            base::MutexLock lock(mu_);
            finished_ = true;
            failure_ = std::move(failure);
        }
        done_.notify_all();
    }

    base::Mutex mu_;
    std::condition_variable_any done_;
    bool finished_ GUARDED_BY(mu_) = false;
    std::string failure_ GUARDED_BY(mu_);
};

// The port of "ws://host:port/mqtt" (or wss, or an IPv6 host in brackets); -1 when there is none.
int brokerPort(const std::string& url) {
    const auto scheme = url.find("://");
    const auto hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const auto path = url.find('/', hostStart);
    const std::string authority = url.substr(hostStart, path - hostStart);
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) {
        return -1;
    }
    return std::atoi(authority.c_str() + colon + 1);
}

base::Error waitFor(const mqtt::token_ptr& tok, std::chrono::milliseconds limit) {
    if (!tok->wait_for(limit)) {
        return base::Error("timed out waiting for the broker");
    }
    return {};
}

class PahoClient final : public BrokerClient {
  public:
    PahoClient(const BrokerSettings& s, ClientCallbacks callbacks)
        : settings_(s),
          callbacks_(std::move(callbacks)),
          // No persistence: Paho would otherwise write a folder per client id.
          client_(s.url, s.clientId, nullptr) {
        client_.set_connected_handler([this](const std::string&) {
            connectLane_.post([this] {
                // A reply written soon after a message would otherwise wait for the broker's
                // delayed acknowledgement of the previous segment.
                platform::disableDelayedSendsTo(brokerPort(settings_.url));
                callbacks_.onConnect(*this);
            });
        });
        client_.set_message_callback([this](mqtt::const_message_ptr msg) {
            const std::size_t bytes = msg->get_topic().size() + msg->get_payload_ref().size();
            switch (inbound_.take(bytes)) {
                case base::ByteBudget::Take::FirstDrop:
                    base::logLine(fmt::format(
                        "[MQTT] 接收队列已满（积压超过 {} MB），丢弃新到消息直至积压消化",
                        kInboundLimit >> 20));
                    return;
                case base::ByteBudget::Take::Dropped:
                    return;
                case base::ByteBudget::Take::Fits:
                    break;
            }
            delivery_.post([this, msg, bytes] {
                callbacks_.onMessage(msg->get_topic(), msg->to_string());
                inbound_.give(bytes);
            });
        });
    }

    ~PahoClient() override {
        connectLane_.stop();
        delivery_.stop();
        // A client whose connection failed or broke refuses this with an exception; at
        // destruction there is nobody left to tell.
        try {
            if (client_.is_connected()) {
                client_.disconnect(0)->wait_for(kBrokerWait);
            }
        } catch (const mqtt::exception&) {
        }
    }

    base::Error connect(std::stop_token stop) override {
        // Paho C++ copies of ssl_options and will_options keep pointing into the original's
        // strings, so both stay alive here until the connect has finished (Paho C takes its
        // own copies then).
        mqtt::will_options will(settings_.willTopic, settings_.willPayload, 1, true);
        mqtt::ssl_options ssl;
        mqtt::connect_options opts;
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        opts.set_keep_alive_interval(60);
        // Every connection has a client ID of its own, so a kept session would never be taken
        // up again: it would only leave queued commands on the broker for a client that never
        // returns. The on-connect duty subscribes anew after every connection instead.
        opts.set_clean_session(true);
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
        std::string failure;
        try {
            mqtt::token_ptr tok = client_.connect(opts, nullptr, connectWaiter_);
            if (!connectWaiter_.wait(stop, std::chrono::seconds(35), &failure)) {
                return base::Error(stop.stop_requested() ? "connection attempt cancelled"
                                                         : "timed out waiting for the broker");
            }
            if (!failure.empty()) {
                // The token's exception carries Paho's own wording of the failure.
                tok->wait();
            }
        } catch (const mqtt::exception& e) {
            return base::Error(e.what());
        }
        return failure.empty() ? base::Error() : base::Error(failure);
    }

    base::Error subscribe(const std::string& topic) override {
        try {
            auto tok = client_.subscribe(topic, 1);
            if (auto err = waitFor(tok, kBrokerWait)) {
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

    base::Error unsubscribe(const std::string& topic) override {
        try {
            return waitFor(client_.unsubscribe(topic), kBrokerWait);
        } catch (const mqtt::exception& e) {
            return base::Error(e.what());
        }
    }

    base::Error publish(const std::string& topic, const std::string& payload, bool retained,
                        std::chrono::milliseconds limit) override {
        try {
            return waitFor(client_.publish(topic, payload.data(), payload.size(), 1, retained),
                           limit);
        } catch (const mqtt::exception& e) {
            return base::Error(e.what());
        }
    }

    bool isConnected() const override { return client_.is_connected(); }

    void disconnect(std::chrono::milliseconds grace) override {
        try {
            client_.disconnect(static_cast<int>(grace.count()))
                ->wait_for(grace + std::chrono::seconds(1));
        } catch (const mqtt::exception&) {
            // A client that lost its connection has nothing left to close.
        }
    }

  private:
    BrokerSettings settings_;
    ClientCallbacks callbacks_;
    ActionWaiter connectWaiter_;
    base::ByteBudget inbound_{kInboundLimit};  // messages on the delivery lane, not yet handled
    base::Lane delivery_;
    base::Lane connectLane_;
    // Declared last, so it is destroyed first: no callback can reach the lanes after that.
    mqtt::async_client client_;
};

}  // namespace

std::shared_ptr<BrokerClient> makePahoClient(const BrokerSettings& settings,
                                             ClientCallbacks callbacks) {
    return std::make_shared<PahoClient>(settings, std::move(callbacks));
}

}  // namespace gateway
