// A console session's down topic: numbering-free, SSH-free. Messages go out one publication at a
// time and in order; what the broker does not take is held and published again, in order, once
// it takes them.
#include <fmt/format.h>

#include "sshrelay/sshrelay.h"

namespace sshrelay {

DownChannel::DownChannel(gateway::Connection& conn, const base::Clock& clock, std::string topic,
                         std::string id, const std::string& skey)
    : conn_(conn),
      clock_(clock),
      topic_(std::move(topic)),
      id_(std::move(id)),
      idFields_(R"(,"sid":)" + base::jsonQuote(id_) + R"(,"skey":)" + base::jsonQuote(skey) + "}"),
      skey_(skey) {}

void DownChannel::send(nlohmann::ordered_json fields) {
    base::MutexLock lock(mu_);
    if (!closed_) {
        publishFields(std::move(fields));
    }
}

void DownChannel::sendOutput(const char* stream, std::uint64_t seq, std::string_view bytes) {
    // The one message per chunk, written directly in the encoder's form (keys in byte order;
    // Base64 needs no escaping) rather than through a JSON value.
    std::string payload;
    payload.reserve((bytes.size() + 2) / 3 * 4 + idFields_.size() + 48);
    payload += R"({"ch":")";
    payload += stream;
    payload += R"(","data":")";
    payload += base::base64Encode(bytes);
    payload += R"(","seq":)";
    payload += std::to_string(seq);
    payload += idFields_;
    base::MutexLock lock(mu_);
    if (!closed_) {
        publishPayload(std::move(payload), true);
    }
}

void DownChannel::close(const std::string& reason) {
    base::MutexLock lock(mu_);
    if (closed_) {
        return;
    }
    publishFields({{"closed", true}, {"reason", reason}});
    closed_ = true;
    held_.clear();  // what the broker could not take by now goes with the session
}

DownChannel::Flush DownChannel::flush(bool readAhead) {
    base::MutexLock lock(mu_);
    if (held_.empty() || (readAhead && inFlight_ && held_.size() == 1) || publishHeld(false)) {
        return Flush::Clear;
    }
    return clock_.unixSeconds() - heldSince_ > kDownHoldLimit.count() ? Flush::Expired
                                                                      : Flush::Holding;
}

bool DownChannel::holding() {
    base::MutexLock lock(mu_);
    return !held_.empty();
}

void DownChannel::publishFields(nlohmann::ordered_json fields) {
    nlohmann::json msg(fields);
    msg["sid"] = id_;
    msg["skey"] = skey_;
    publishPayload(base::jsonCompact(msg));
}

void DownChannel::publishPayload(std::string payload, bool readAhead) {
    held_.push_back(std::move(payload));
    publishHeld(readAhead);
}

// A message the broker does not take stays first in line: later ones wait behind it, so the page
// gets every stream's chunks in order and without gaps once the broker is back. One publication
// at a time: the one under way is settled before the next is sent.
bool DownChannel::publishHeld(bool readAhead) {
    const std::size_t waiting = held_.size();
    while (!held_.empty()) {
        if (!inFlight_) {
            // A client that is not connected would keep the publication waiting for it.
            using State = gateway::Connection::ClientState;
            const State state = conn_.clientState();
            inFlight_ = state == State::Up ? conn_.startPublish(topic_, held_.front(), false)
                        : state == State::Down
                            ? gateway::finishedPublication(base::Error("MQTT 未连接"))
                            : nullptr;
            inFlightAt_ = clock_.unixSeconds();
            if (!inFlight_) {
                held_.clear();  // no broker client at all: nobody to tell
                break;
            }
            if (state == State::Up && readAhead && held_.size() == 1 && heldSince_ == 0) {
                return true;  // settled by the next publication, or before the relay waits
            }
        }
        if (const base::Error err = std::exchange(inFlight_, nullptr)->wait(gateway::kBrokerWait)) {
            if (heldSince_ == 0) {
                heldSince_ = inFlightAt_;
                base::logLine(fmt::format(
                    "[SSH] 下行发布失败: {}（会话 {} 的下行消息暂存，待连接恢复后按序重发）",
                    err.message(), id_));
            }
            return false;
        }
        held_.pop_front();
    }
    if (heldSince_ != 0) {
        heldSince_ = 0;
        base::logLine(fmt::format("[SSH] 会话 {} 下行恢复，已补发暂存消息 {} 条", id_, waiting));
    }
    return true;
}

}  // namespace sshrelay
