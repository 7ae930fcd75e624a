// The client's event loop. One thread runs an io_context; each connection (a Session) has three
// coroutines on it: the reader, which takes packets off the stream and answers them; the writer,
// which sends the outbox in order, one packet at a time; and the keep-alive, whose one timer is
// armed for the moment a ping becomes due, so an idle connection wakes once per keep-alive.
// Callers on other threads post their operation to the loop and wait for its Outcome.
#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/mqtt.h"
#include "mqtt/transport.h"

namespace mqtt {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
// Awaited timers hand back their error code in a tuple instead of throwing. A cancelled timer is
// an ordinary wake-up signal here, so it must not travel as an exception to the loop thread's
// catch.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long a closing handshake may take before the socket is simply closed.
constexpr std::chrono::milliseconds kCloseLimit{250};

// What one packet in the outbox costs besides its bytes: its queue entry and string.
constexpr std::size_t kOutgoingOverhead = 64;

}  // namespace

// The end of one operation, awaited by the thread that asked for it.
class Outcome {
  public:
    // The first result wins and later calls change nothing, so a waiter cannot see its answer
    // replaced by that of a connection ending afterwards.
    void finish(base::Error err) EXCLUDES(mu_) {
        {
            base::MutexLock lock(mu_);
            if (done_) {
                return;
            }
            done_ = true;
            err_ = std::move(err);
        }
        changed_.notify_all();
    }
    // The operation's error (none on success), or nothing when `limit` passed or `stop` was
    // requested first.
    std::optional<base::Error> wait(std::stop_token stop, std::chrono::milliseconds limit)
        EXCLUDES(mu_) {
        base::MutexLock lock(mu_);
        // The wait returns the predicate's last value, not the reason it ended: an Outcome
        // finished in the same moment as the limit or a stop request still yields its result. The
        // predicate also covers a finish() that came before the wait began.
        if (!changed_.wait_for(mu_.native(), stop, limit,
                               [this]() REQUIRES(mu_) { return done_; })) {
            return std::nullopt;
        }
        return err_;
    }

  private:
    base::Mutex mu_;
    std::condition_variable_any changed_;
    bool done_ GUARDED_BY(mu_) = false;
    base::Error err_ GUARDED_BY(mu_);
};

class Client::Loop {
  public:
    Loop(Settings settings, Callbacks callbacks)
        : work_(io_.get_executor()),
          tls_(asio::ssl::context::tls_client),
          settings_(std::move(settings)),
          callbacks_(std::move(callbacks)),
          reconnect_(settings_.reconnect ? settings_.reconnect
                                         : std::make_shared<ClientReconnect>()),
          reconnectTimer_(io_),
          drainTimer_(io_) {
        auto url = parseUrl(settings_.url);
        url_ = std::move(url.value);
        urlError_ = url.error;
        if (url_.scheme == Url::Scheme::Wss) {
            configureTls(tls_);
        }
        thread_ = std::thread([this] {
            // A fault in a handler leaves run(); the connection it belonged to is given up (the
            // client makes it again) and the loop goes on.
            while (!base::catchFaults("MQTT", "（连接已放弃并将重连，终端继续运行）",
                                      [this] { io_.run(); })) {
                asio::post(io_, [this] {
                    if (session_) {
                        end(*session_, base::Error("internal fault"));
                    }
                });
            }
        });
    }

    ~Loop() {
        // The order matters: shutDown() is queued while the work guard still keeps run() going,
        // then the guard is dropped so that run() returns once the last handler is done. The
        // client must not be destroyed from one of its callbacks, which would make the loop thread
        // join itself.
        asio::post(io_, [this] { shutDown(); });
        work_.reset();
        thread_.join();
    }

    base::Error connect(std::stop_token stop) {
        if (urlError_) {
            return urlError_;
        }
        auto outcome = std::make_shared<Outcome>();
        asio::post(io_, [this, outcome] {
            if (closing_ || session_) {
                outcome->finish(base::Error("the client is already connecting or closed"));
                return;
            }
            firstConnect_ = outcome;
            startSession();
        });
        // The callback runs on whichever thread requests the stop, or right here if that has
        // already happened, so it may only post. By the time the post runs the attempt may be
        // over; comparing firstConnect_ keeps a late cancel from aborting an established
        // connection.
        std::stop_callback cancel(stop, [this, outcome] {
            asio::post(io_, [this, outcome] {
                if (firstConnect_ == outcome && session_) {
                    session_->cancelled = true;
                    session_->transport->abort();
                }
            });
        });
        // The loop's own connect time-out ends the attempt; the margin only guards against a
        // loop that stopped answering.
        const auto limit =
            std::chrono::milliseconds(settings_.connectTimeout) + std::chrono::seconds(5);
        if (auto err = outcome->wait(stop, limit)) {
            return *err;
        }
        return base::Error(stop.stop_requested() ? "connection attempt cancelled"
                                                 : "timed out waiting for the broker");
    }

    base::Error subscribe(const std::string& filter, bool on, std::chrono::milliseconds limit) {
        if (auto err = checkTopicFilter(filter)) {
            return err;
        }
        auto outcome = std::make_shared<Outcome>();
        // The outer lambda copies its arguments because the caller may have timed out and returned
        // before it runs. The inner one may hold references, since startOperation() calls it
        // before returning.
        asio::post(io_, [this, filter, on, outcome] {
            startOperation(on ? Op::Subscribe : Op::Unsubscribe, outcome, [&](std::uint16_t id) {
                return on ? encodeSubscribe(id, filter, 1) : encodeUnsubscribe(id, filter);
            });
        });
        return finishWait(outcome, limit);
    }

    std::shared_ptr<Outcome> startPublish(const std::string& topic, std::string payload,
                                          bool retain) {
        auto outcome = std::make_shared<Outcome>();
        if (auto err = checkTopicName(topic)) {
            outcome->finish(std::move(err));
            return outcome;
        }
        asio::post(io_, [this, topic, payload = std::move(payload), retain, outcome] {
            startOperation(Op::Publish, outcome, [&](std::uint16_t id) {
                return encodePublish(topic, payload, 1, retain, id);
            });
        });
        return outcome;
    }

    // The wait of a thread for its operation, cut short by the settings' stop unless `pastStop`;
    // one that gives up leaves it forgotten.
    base::Error finishWait(const std::shared_ptr<Outcome>& outcome, std::chrono::milliseconds limit,
                           bool pastStop = false) {
        const std::stop_token stop = pastStop ? std::stop_token{} : settings_.stop;
        if (auto err = outcome->wait(stop, limit)) {
            return *err;
        }
        // Nobody waits for it any more; a late acknowledgement finds nothing.
        asio::post(io_, [this, outcome] { forget(outcome); });
        return base::Error(stop.stop_requested() ? "stopped before the broker answered"
                                                 : "timed out waiting for the broker");
    }

    bool isConnected() const { return connected_.load(); }

    // Waits for the drain, the closing handshake and one second of margin, for example 3.25 s for
    // a grace of 2 s. The result is dropped: the client is closing in either case, and later calls
    // to connect() are refused.
    void disconnect(std::chrono::milliseconds grace) {
        auto outcome = std::make_shared<Outcome>();
        asio::post(io_, [this, grace, outcome] { beginDisconnect(grace, outcome); });
        (void)outcome->wait(std::stop_token{}, grace + kCloseLimit + std::chrono::seconds(1));
    }

  private:
    enum class Op { Publish, Subscribe, Unsubscribe };
    struct Pending {
        Op op;
        std::shared_ptr<Outcome> outcome;
    };
    struct Outgoing {
        std::string bytes;
        bool close = false;  // after the packets before it: the closing handshake
    };
    struct Session {
        Session(asio::io_context& io, std::unique_ptr<Transport> t)
            : transport(std::move(t)), wake(io), room(io), keepAlive(io), deadline(io) {}
        std::unique_ptr<Transport> transport;
        std::deque<Outgoing> outbox;
        std::size_t outboxCost = 0;  // its bytes and bookkeeping, held under kOutboxLimit
        asio::steady_timer wake;     // the writer waits on it while the outbox is empty
        asio::steady_timer room;     // the reader waits on it while the outbox is full
        asio::steady_timer keepAlive;
        asio::steady_timer deadline;  // the connect and close time limits
        bool awaitingPong = false;
        bool accepted = false;    // CONNACK with return code 0 came
        bool subscribed = false;  // a subscription was granted on this connection
        bool held = false;        // ... and the broker answered a request after that
        bool closing = false;     // DISCONNECT is queued; no new operations
        bool ended = false;
        bool timedOut = false;
        bool cancelled = false;
    };

    // ---- Operations (loop thread) -------------------------------------------------------------

    template <class Encode>
    void startOperation(Op op, const std::shared_ptr<Outcome>& outcome, Encode encode) {
        if (!session_ || !session_->accepted || session_->closing) {
            outcome->finish(base::Error("not connected"));
            return;
        }
        const auto id = freePacketId();
        if (!id) {
            outcome->finish(base::Error("too many operations waiting for the broker"));
            return;
        }
        auto packet = encode(*id);
        if (packet.error) {
            outcome->finish(packet.error);
            return;
        }
        // Entered only after encoding succeeded, so a refused packet leaves no id occupied. The
        // answer cannot overtake this entry, because packets are read on this same thread.
        pending_[*id] = Pending{op, outcome};
        send(*session_, std::move(packet.value));
    }

    // Searches by Outcome because the waiting caller never learns its packet id. Removing the
    // entry frees the id and may complete a drain, just as an acknowledgement does. If the
    // acknowledgement came first there is nothing to find.
    void forget(const std::shared_ptr<Outcome>& outcome) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.outcome == outcome) {
                pending_.erase(it);
                finishDrainIfDone();
                return;
            }
        }
    }

    std::optional<std::uint16_t> freePacketId() {
        // Packet id 0 is invalid in MQTT, so the counter goes from 65535 back to 1. Each id is
        // tried at most once. Going on from the last id, not from the lowest free one, puts off
        // the reuse of an id whose late acknowledgement may still arrive.
        for (int tries = 0; tries < 65535; ++tries) {
            lastId_ = static_cast<std::uint16_t>(lastId_ == 65535 ? 1 : lastId_ + 1);
            if (!pending_.contains(lastId_)) {
                return lastId_;
            }
        }
        return std::nullopt;
    }

    // An acknowledgement settles only an operation of its own kind: a PUBACK for id 7 does nothing
    // if 7 now belongs to a SUBSCRIBE.
    void acknowledge(std::uint16_t id, Op op, base::Error err) {
        auto it = pending_.find(id);
        if (it == pending_.end() || it->second.op != op) {
            return;  // late: its caller gave up
        }
        it->second.outcome->finish(std::move(err));
        pending_.erase(it);
        finishDrainIfDone();
    }

    void failPending(const base::Error& why) {
        auto pending = std::exchange(pending_, {});
        for (auto& [id, p] : pending) {
            p.outcome->finish(why);
        }
    }

    // ---- Sessions (loop thread) ---------------------------------------------------------------

    void startSession() {
        auto s = std::make_shared<Session>(io_, makeTransport(io_, url_, tls_));
        session_ = s;
        spawn(run(s));
    }

    // A fault inside a coroutine goes on out of run(), to the loop thread's catch.
    void spawn(asio::awaitable<void> task) {
        asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
            if (e) {
                std::rethrow_exception(e);
            }
        });
    }

    asio::awaitable<void> run(std::shared_ptr<Session> s) {
        s->deadline.expires_after(settings_.connectTimeout);
        s->deadline.async_wait([s](const boost::system::error_code& ec) {
            // Cancelling cannot recall the handler of a timer that has already expired, so the
            // state is checked again here.
            if (!ec && !s->accepted && !s->ended) {
                s->timedOut = true;
                s->transport->abort();
            }
        });
        base::Error err = co_await s->transport->open();
        if (!err && !s->ended) {
            auto connectPacket = encodeConnect(settings_.connect);
            if (connectPacket.error) {
                err = connectPacket.error;
            } else {
                // CONNECT is in the outbox before the writer starts, so it is the first packet on
                // the stream. Operations cannot get ahead of it, since they are refused until
                // CONNACK.
                send(*s, std::move(connectPacket.value));
                spawn(writer(s));
                err = co_await reader(s);
            }
        }
        // An abort would show up here as a mere stream error; the flags replace it with the reason
        // the caller can use.
        if (s->timedOut) {
            err = base::Error(fmt::format("no connection to {} within {} s", url_.authority(),
                                          settings_.connectTimeout.count()));
        } else if (s->cancelled) {
            err = base::Error("connection attempt cancelled");
        }
        end(*s, err ? err : base::Error("connection closed"));
    }

    asio::awaitable<base::Error> reader(std::shared_ptr<Session> s) {
        StreamReader stream(settings_.payloadLimit);
        std::vector<Packet> packets;
        std::vector<char> buffer(16384);
        for (;;) {
            // A broker that sends faster than it reads (every QoS-1 message it sends queues an
            // acknowledgement) is read no further until the outbox has drained: its own flow
            // control then holds it, and the keep-alive ends a connection that stays stuck.
            while (s->outboxCost > kOutboxLimit && !s->ended) {
                s->room.expires_at(SteadyClock::time_point::max());
                co_await s->room.async_wait(kAwait);
            }
            if (s->ended) {
                co_return base::Error{};
            }
            std::size_t got = 0;
            base::Error err = co_await s->transport->readSome(asio::buffer(buffer), &got);
            if (err || s->ended) {
                co_return err;
            }
            packets.clear();
            err = stream.feed(std::string_view(buffer.data(), got), &packets);
            for (auto& p : packets) {
                if (s->ended) {
                    co_return base::Error{};
                }
                if (auto perr = take(*s, p)) {
                    co_return perr;
                }
            }
            if (err) {
                co_return base::Error::wrap("protocol error: ", err);
            }
        }
    }

    // One packet from the broker.
    base::Error take(Session& s, Packet& p) {
        if (!s.accepted) {
            return accept(s, p);
        }
        switch (p.type) {
            case PacketType::Publish: {
                Publish msg;
                if (auto err = decodePublish(p, &msg)) {
                    return err;
                }
                if (msg.qos == 1) {
                    send(s, encodePuback(msg.packetId));
                }
                if (p.dropped) {
                    if (callbacks_.onDropped) {
                        callbacks_.onDropped(msg.topic, p.length);
                    }
                } else if (callbacks_.onMessage) {
                    callbacks_.onMessage(std::move(msg.topic), std::move(msg.payload));
                }
                return {};
            }
            case PacketType::Puback:
            case PacketType::Unsuback: {
                std::uint16_t id = 0;
                if (auto err = decodeAck(p, &id)) {
                    return err;
                }
                acknowledge(id, p.type == PacketType::Puback ? Op::Publish : Op::Unsubscribe, {});
                noteAnswer(s, false);
                return {};
            }
            case PacketType::Suback: {
                std::uint16_t id = 0;
                std::vector<std::uint8_t> codes;
                if (auto err = decodeSuback(p, &id, &codes)) {
                    return err;
                }
                acknowledge(id, Op::Subscribe,
                            codes[0] == 0x80 ? base::Error("subscription refused by the broker")
                                             : base::Error{});
                noteAnswer(s, codes[0] != 0x80);
                return {};
            }
            case PacketType::Pingresp:
                // The keep-alive re-arms for the next ping now, while the loop is awake anyway.
                s.awaitingPong = false;
                s.keepAlive.cancel();
                noteAnswer(s, false);
                return checkPingresp(p);
            default:
                return base::Error(fmt::format("unexpected packet from the broker (type {})",
                                               static_cast<int>(p.type)));
        }
    }

    // A connection holds once a subscription on it was granted and the broker answered one more
    // request after that; only such a connection lets the reconnection delay start again.
    static void noteAnswer(Session& s, bool grantedSubscription) {
        s.held = s.held || s.subscribed;
        s.subscribed = s.subscribed || grantedSubscription;
    }

    base::Error accept(Session& s, const Packet& p) {
        bool sessionPresent = false;
        std::uint8_t code = 0;
        if (auto err = decodeConnack(p, &sessionPresent, &code)) {
            return err;
        }
        if (code != 0) {
            return base::Error(connackReason(code));
        }
        s.accepted = true;
        s.deadline.cancel();
        connected_ = true;
        everConnected_ = true;
        if (firstConnect_) {
            std::exchange(firstConnect_, nullptr)->finish({});
        }
        if (settings_.connect.keepAliveSeconds > 0) {
            spawn(keepAlive(session_));
        }
        if (callbacks_.onConnected) {
            callbacks_.onConnected();
        }
        return {};
    }

    asio::awaitable<void> writer(std::shared_ptr<Session> s) {
        for (;;) {
            while (s->outbox.empty() && !s->ended) {
                s->wake.expires_at(SteadyClock::time_point::max());
                co_await s->wake.async_wait(kAwait);
            }
            if (s->ended) {
                co_return;
            }
            Outgoing next = std::move(s->outbox.front());
            s->outbox.pop_front();
            s->outboxCost -= next.bytes.size() + kOutgoingOverhead;
            if (s->outboxCost <= kOutboxResume) {
                s->room.cancel();
            }
            if (next.close) {
                s->deadline.expires_after(kCloseLimit);
                s->deadline.async_wait([s](const boost::system::error_code& ec) {
                    if (!ec) {
                        s->transport->abort();
                    }
                });
                co_await s->transport->close();
                end(*s, base::Error("disconnected"));
                co_return;
            }
            if (auto err = co_await s->transport->write(next.bytes)) {
                end(*s, err);
                co_return;
            }
        }
    }

    // A ping every keep-alive interval, counted from the connection or the last ping's answer,
    // whatever else was sent meanwhile: one timer firing per interval and no other wake-up.
    asio::awaitable<void> keepAlive(std::shared_ptr<Session> s) {
        const std::chrono::seconds interval(settings_.connect.keepAliveSeconds);
        for (;;) {
            const bool waitingForAnswer = s->awaitingPong;
            // With an interval of 60 s and a ping time-out of 10 s, the first ping goes out at 60
            // s. An answer at 60.2 s moves the next to 120.2 s; without one the connection ends at
            // 70 s.
            s->keepAlive.expires_after(waitingForAnswer ? settings_.pingTimeout : interval);
            auto [cancelled] = co_await s->keepAlive.async_wait(kAwait);
            if (s->ended) {
                co_return;
            }
            if (cancelled) {
                continue;  // the answer came: the next ping is one interval from now
            }
            if (waitingForAnswer) {
                end(*s, base::Error(fmt::format("no answer to the keep-alive ping within {} s",
                                                settings_.pingTimeout.count())));
                co_return;
            }
            s->awaitingPong = true;
            send(*s, encodePingreq());
        }
    }

    void send(Session& s, std::string packet) {
        s.outboxCost += packet.size() + kOutgoingOverhead;
        s.outbox.push_back(Outgoing{std::move(packet)});
        s.wake.cancel();
    }

    // The end of a connection, whatever ended it: every waiter learns why, and a connection that
    // was up once is made again unless the client is closing.
    void end(Session& s, const base::Error& why) {
        if (s.ended) {
            return;
        }
        s.ended = true;
        s.transport->abort();
        s.wake.cancel();
        s.room.cancel();
        s.keepAlive.cancel();
        s.deadline.cancel();
        if (session_.get() != &s) {
            return;
        }
        session_.reset();
        connected_ = false;
        if (s.accepted && !closing_ && !s.closing && callbacks_.onConnectionLost) {
            callbacks_.onConnectionLost(why);
        }
        failPending(base::Error::wrap("connection lost: ", why));
        if (firstConnect_) {
            std::exchange(firstConnect_, nullptr)->finish(why);
        }
        if (closing_) {
            for (auto& w : std::exchange(closeWaiters_, {})) {
                w->finish({});
            }
        } else if (everConnected_) {
            scheduleReconnect(s.held       ? ConnectionEnd::Held
                              : s.accepted ? ConnectionEnd::DroppedEarly
                                           : ConnectionEnd::NeverUp);
        }
    }

    void scheduleReconnect(ConnectionEnd how) {
        reconnectTimer_.expires_after(reconnect_->nextDelay(how));
        reconnectTimer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec && !closing_ && !session_) {
                startSession();
            }
        });
    }

    // ---- Closing (loop thread) ----------------------------------------------------------------

    void beginDisconnect(std::chrono::milliseconds grace, const std::shared_ptr<Outcome>& outcome) {
        closing_ = true;
        reconnectTimer_.cancel();
        if (!session_) {
            outcome->finish({});
            return;
        }
        closeWaiters_.push_back(outcome);
        if (!session_->accepted) {
            end(*session_, base::Error("disconnected"));
            return;
        }
        const bool publishing = std::any_of(pending_.begin(), pending_.end(), [](const auto& p) {
            return p.second.op == Op::Publish;
        });
        // Only publishes are given the grace; unanswered subscriptions do not hold up the close.
        // The session stays open meanwhile, so PUBACKs keep arriving, and finishDrainIfDone() ends
        // the wait early when the last one is in.
        if (grace.count() > 0 && publishing) {
            draining_ = true;
            drainTimer_.expires_after(grace);
            drainTimer_.async_wait([this](const boost::system::error_code& ec) {
                if (!ec && draining_) {
                    sendDisconnect();
                }
            });
            return;
        }
        sendDisconnect();
    }

    void finishDrainIfDone() {
        if (draining_ && std::none_of(pending_.begin(), pending_.end(),
                                      [](const auto& p) { return p.second.op == Op::Publish; })) {
            drainTimer_.cancel();
            sendDisconnect();
        }
    }

    void sendDisconnect() {
        draining_ = false;
        if (!session_ || session_->closing) {
            return;
        }
        session_->closing = true;
        connected_ = false;
        send(*session_, encodeDisconnect());
        session_->outbox.push_back(Outgoing{{}, true});
        session_->outboxCost += kOutgoingOverhead;
        // Counted from now, not from the writer's turn: a broker that reads nothing leaves the
        // writer stuck before it gets there.
        auto s = session_;
        s->deadline.expires_after(kCloseLimit);
        s->deadline.async_wait([s](const boost::system::error_code& ec) {
            if (!ec) {
                s->transport->abort();
            }
        });
    }

    void shutDown() {
        closing_ = true;
        // An armed timer counts as work and would keep run(), and with it the destructor's join,
        // waiting until it expires.
        reconnectTimer_.cancel();
        drainTimer_.cancel();
        if (session_) {
            end(*session_, base::Error("the client was stopped"));
        }
        for (auto& w : std::exchange(closeWaiters_, {})) {
            w->finish({});
        }
    }

    // Declared first and so destroyed last: the work guard and the timers below are built on it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ssl::context tls_;
    const Settings settings_;
    Url url_;
    base::Error urlError_;
    const Callbacks callbacks_;
    std::atomic<bool> connected_{false};

    // The loop thread's own.
    std::shared_ptr<Session> session_;
    std::map<std::uint16_t, Pending> pending_;
    std::uint16_t lastId_ = 0;
    bool everConnected_ = false;
    bool closing_ = false;
    bool draining_ = false;
    std::shared_ptr<Outcome> firstConnect_;
    std::vector<std::shared_ptr<Outcome>> closeWaiters_;
    const std::shared_ptr<ReconnectStrategy> reconnect_;
    asio::steady_timer reconnectTimer_;
    asio::steady_timer drainTimer_;

    std::thread thread_;  // last: it starts once everything above exists
};

Client::Client(Settings settings, Callbacks callbacks)
    : loop_(std::make_shared<Loop>(std::move(settings), std::move(callbacks))) {}

Client::~Client() = default;

base::Error Client::connect(std::stop_token stop) {
    return loop_->connect(stop);
}

base::Error Client::subscribe(const std::string& filter, std::chrono::milliseconds limit) {
    return loop_->subscribe(filter, true, limit);
}

base::Error Client::unsubscribe(const std::string& filter, std::chrono::milliseconds limit) {
    return loop_->subscribe(filter, false, limit);
}

base::Error Client::publish(const std::string& topic, const std::string& payload, bool retain,
                            std::chrono::milliseconds limit) {
    return startPublish(topic, payload, retain).wait(limit);
}

base::Error Client::publishAtStop(const std::string& topic, const std::string& payload, bool retain,
                                  std::chrono::milliseconds limit) {
    return loop_->finishWait(loop_->startPublish(topic, payload, retain), limit, true);
}

Client::Publication Client::startPublish(const std::string& topic, std::string payload,
                                         bool retain) {
    return Publication(loop_, loop_->startPublish(topic, std::move(payload), retain));
}

Client::Publication::Publication(std::shared_ptr<Loop> loop, std::shared_ptr<Outcome> outcome)
    : loop_(std::move(loop)), outcome_(std::move(outcome)) {}

Client::Publication::~Publication() = default;
Client::Publication::Publication(Publication&&) noexcept = default;
Client::Publication& Client::Publication::operator=(Publication&&) noexcept = default;

base::Error Client::Publication::wait(std::chrono::milliseconds limit) {
    if (!outcome_) {
        return base::Error("no publication under way");
    }
    return loop_->finishWait(std::exchange(outcome_, nullptr), limit);
}

bool Client::isConnected() const {
    return loop_->isConnected();
}

void Client::disconnect(std::chrono::milliseconds grace) {
    loop_->disconnect(grace);
}

}  // namespace mqtt
