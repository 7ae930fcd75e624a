// The terminal's two levels of reconnection, their delays and when each delay starts again.
//
//   the client's own   within one client's life (one identifier, one broker session) the client
//                      makes a lost connection again by itself: 1 s, doubling, up to 10 min;
//   the loop's         the gateway's connection loop replaces a client that is down at its watch
//                      (or whose broker settings changed) by a new one: 1 s, doubling, up to 60 s.
//
// The client's own attempts come first; the loop steps in when the client is still down at the
// next watch tick. Either delay starts again at 1 s only after a connection that proved it stays
// up, so a broker that takes every connection and drops it at once is not asked again every
// second, and a terminal that has run for months still comes back within seconds of a blip:
//
//   the client's   a connection on which a subscription was granted and the broker answered one
//                  more request after that (a CONNACK alone proves nothing: a broker that drops
//                  every connection just after it would get a reconnection every second);
//   the loop's     a connection that a watch tick found up, a whole watch period after it was
//                  made or after the tick before.
//
// Threads: a ClientReconnect belongs to one client and is called on its event-loop thread only;
// a LoopReconnect belongs to the connection loop's thread.
#pragma once

#include <chrono>

namespace mqtt {

inline constexpr std::chrono::seconds kFirstReconnectDelay{1};
inline constexpr std::chrono::seconds kMaxClientReconnectDelay{600};
inline constexpr std::chrono::seconds kMaxLoopReconnectDelay{60};

// A delay that doubles after each use, up to `max`, and starts at `first` again on reset.
class Backoff {
  public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
        : first_(first), max_(max), next_(first) {}
    // The delay to wait now; the next one is twice as long, at most `max`.
    std::chrono::milliseconds take();
    void reset() { next_ = first_; }

  private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds max_;
    std::chrono::milliseconds next_;
};

// How a connection attempt of the client's own ended.
enum class ConnectionEnd {
    NeverUp,       // no CONNACK that accepted it
    DroppedEarly,  // accepted, lost before it proved itself
    Held,          // subscribed and a further round trip answered before it was lost
};

// What the client asks before each of its own reconnections. The connection hands one to each
// client it makes; tests hand their own.
class ReconnectStrategy {
  public:
    virtual ~ReconnectStrategy() = default;
    // The wait before the next attempt, after a connection or an attempt that ended as `end`.
    virtual std::chrono::milliseconds nextDelay(ConnectionEnd end) = 0;
};

// The client's own reconnection: 1 s doubling to `max`, back to 1 s after a connection that
// held. Logs each delay with the reason it has that length.
class ClientReconnect final : public ReconnectStrategy {
  public:
    explicit ClientReconnect(std::chrono::seconds max = kMaxClientReconnectDelay)
        : backoff_(kFirstReconnectDelay, max) {}
    std::chrono::milliseconds nextDelay(ConnectionEnd end) override;

  private:
    Backoff backoff_;
};

// The connection loop's delay between clients: `first` doubling to `max`, back to `first` after
// a connection that stayed up a whole watch period. The loop logs the delay in its own words.
class LoopReconnect {
  public:
    LoopReconnect(std::chrono::seconds first, std::chrono::seconds max) : backoff_(first, max) {}
    // The delay before the next client is made.
    std::chrono::seconds nextDelay();
    // A watch tick found the connection up.
    void watchPeriodHeld() { backoff_.reset(); }

  private:
    Backoff backoff_;
};

}  // namespace mqtt
