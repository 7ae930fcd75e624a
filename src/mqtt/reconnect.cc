/*
 * Turns the way a connection ended into the wait before the next attempt. Both strategies draw
 * their waits from a Backoff, whose state moves on with each draw.
 */
#include "mqtt/reconnect.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/base.h"

namespace mqtt {

std::chrono::milliseconds Backoff::take() {
    const std::chrono::milliseconds now = next_;
    // The cap applies after doubling: from 1 s with a 600 s maximum the waits run 1, 2, 4 and so
    // on to 512, then stay at 600.
    next_ = std::min(next_ * 2, max_);
    return now;
}

std::chrono::milliseconds ClientReconnect::nextDelay(ConnectionEnd end) {
    // The reset must precede take(), so that this very wait is already the first delay.
    if (end == ConnectionEnd::Held) {
        backoff_.reset();
    }
    const std::chrono::milliseconds delay = backoff_.take();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    switch (end) {
        case ConnectionEnd::Held:
            base::logLine(
                fmt::format("[MQTT] 客户端自动重连：{} 秒后再试（上次连接已订阅并得到往返应答，"
                            "间隔从 1 秒重新开始）",
                            seconds));
            break;
        case ConnectionEnd::DroppedEarly:
            base::logLine(
                fmt::format("[MQTT] 客户端自动重连：{} 秒后再试（上次连接在订阅并得到往返应答"
                            "前就断开，不算稳定连接，间隔不重置）",
                            seconds));
            break;
        case ConnectionEnd::NeverUp:
            base::logLine(
                fmt::format("[MQTT] 客户端自动重连：{} 秒后再试（上次尝试未连上）", seconds));
            break;
    }
    return delay;
}

std::chrono::seconds LoopReconnect::nextDelay() {
    // Nothing is lost in the cast: both bounds were given in whole seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(backoff_.take());
}

}  // namespace mqtt
