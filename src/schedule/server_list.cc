#include <limits>

#include "base/json_scan.h"
#include "cloud/cloud.h"
#include "schedule/schedule.h"

namespace schedule {
namespace {

using Json = nlohmann::json;

template <class Int>
Int integerPart(double v) {
    // Values outside the field's range count as missing.
    if (!(v > static_cast<double>(std::numeric_limits<Int>::min()) - 1 &&
          v < static_cast<double>(std::numeric_limits<Int>::max()) + 1)) {
        return 0;
    }
    return static_cast<Int>(v);
}

// One element of the server's list as its field rules read it: a text field is its string or
// empty (missing, or another kind of value), a number field its number or missing.
struct ServerTaskFields {
    std::optional<double> id, nextRunTs, status, serverTs;
    std::string mac, showName, type, runTime, weekDays, execTime, nextRun, ackToken;
};

// The element's keys, exactly as the service names them, and where each goes.
struct ServerKey {
    const char* name;
    std::string ServerTaskFields::*text;
    std::optional<double> ServerTaskFields::*number;
};
constexpr ServerKey kServerKeys[] = {
    {"id", nullptr, &ServerTaskFields::id},
    {"mac", &ServerTaskFields::mac, nullptr},
    {"showname", &ServerTaskFields::showName, nullptr},
    {"type", &ServerTaskFields::type, nullptr},
    {"run_time", &ServerTaskFields::runTime, nullptr},
    {"week_days", &ServerTaskFields::weekDays, nullptr},
    {"exec_time", &ServerTaskFields::execTime, nullptr},
    {"next_run", &ServerTaskFields::nextRun, nullptr},
    {"next_run_ts", nullptr, &ServerTaskFields::nextRunTs},
    {"ack_token", &ServerTaskFields::ackToken, nullptr},
    {"status", nullptr, &ServerTaskFields::status},
    {"server_ts", nullptr, &ServerTaskFields::serverTs},
};

ServerTaskFields fieldsOf(const Json& o) {
    ServerTaskFields f;
    for (const ServerKey& k : kServerKeys) {
        if (k.text != nullptr) {
            f.*k.text = cloud::textField(&o, k.name);
        } else {
            f.*k.number = cloud::numberField(&o, k.name);
        }
    }
    return f;
}

ScheduleTask taskOf(ServerTaskFields& f) {
    ScheduleTask t;
    t.enabled = true;
    if (f.id) {
        t.id = integerPart<std::int32_t>(*f.id);
    }
    t.mac = base::asciiLower(f.mac);
    t.showName = std::move(f.showName);
    t.type = std::move(f.type);
    t.runTime = std::move(f.runTime);
    t.weekDays = std::move(f.weekDays);
    t.execTime = std::move(f.execTime);
    t.nextRun = std::move(f.nextRun);
    if (f.nextRunTs && *f.nextRunTs > 0) {
        t.nextRunUnix = integerPart<std::int64_t>(*f.nextRunTs);
    }
    t.ackToken = std::move(f.ackToken);
    if (f.status) {
        t.enabled = integerPart<std::int64_t>(*f.status) == 1;
    }
    return t;
}

// The server time an element carries, when it is one.
std::optional<std::int64_t> serverTimeOf(const ServerTaskFields& f) {
    if (f.serverTs && *f.serverTs > 0) {
        return integerPart<std::int64_t>(*f.serverTs);
    }
    return std::nullopt;
}

// The answer read as its text goes by, with the rules of the decoded answer (the API client's
// object, cloud::responseCode, cloud::responseMsg, tasksFromServerList): a list of 100,000
// tasks is never a JSON document in memory. Keys are matched exactly and a later key of a name
// replaces an earlier one, as in a decoded object.
class ServerListReader {
  public:
    using Int = Json::number_integer_t;
    using Unsigned = Json::number_unsigned_t;
    using Float = Json::number_float_t;
    using Text = Json::string_t;
    using Binary = Json::binary_t;

    explicit ServerListReader(ServerTaskList& out) : out_(out) {}

    // The error of bad syntax, nesting past base::kMaxJsonDepth, or an answer that is no object.
    base::Error read(std::string_view text) {
        // A task takes at least this much of the text: the list is then made without moving
        // 100,000 tasks from one block to the next, and the room it does not use costs nothing
        // (a block that large is mapped apart, its pages taken as they are written).
        out_.tasks.reserve(text.size() / 160);
        base::readJsonEvents<Json>(text, *this);
        if (syntax_) {
            return syntax_;
        }
        if (!rootKind_.empty()) {
            return base::Error("json: cannot unmarshal " + rootKind_ + " into an object");
        }
        out_.code = cloud::responseCode(Json{{"code", code_ ? Json(*code_) : Json()}});
        return {};
    }

    // Back to the state before any event, for the parser's pass after the quick one's.
    void restart() {
        out_ = ServerTaskList();
        frames_.clear();
        topKey_ = TopKey::Other;
        elementKey_ = nullptr;
        element_ = ServerTaskFields();
        code_.reset();
        rootKind_.clear();
        syntax_ = {};
    }

    bool null() { return scalar(Json::value_t::null, nullptr, nullptr); }
    bool boolean(bool) { return scalar(Json::value_t::boolean, nullptr, nullptr); }
    bool number_integer(Int v) {
        const auto d = static_cast<double>(v);
        return scalar(Json::value_t::number_integer, &d, nullptr);
    }
    bool number_unsigned(Unsigned v) {
        const auto d = static_cast<double>(v);
        return scalar(Json::value_t::number_unsigned, &d, nullptr);
    }
    bool number_float(Float v, const Text&) {
        return scalar(Json::value_t::number_float, &v, nullptr);
    }
    bool string(Text& v) { return scalar(Json::value_t::string, nullptr, &v); }
    bool binary(Binary&) { return scalar(Json::value_t::binary, nullptr, nullptr); }
    bool key(Text& name) {
        if (frames_.back() == Frame::Top) {
            topKey_ = name == "code"   ? TopKey::Code
                      : name == "msg"  ? TopKey::Msg
                      : name == "data" ? TopKey::Data
                                       : TopKey::Other;
        } else if (frames_.back() == Frame::Element) {
            elementKey_ = nullptr;
            for (const ServerKey& k : kServerKeys) {
                if (name == k.name) {
                    elementKey_ = &k;
                    break;
                }
            }
        }
        return true;
    }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        syntax_ = base::Error(base::jsonParseMessage(e));
        return false;
    }

  private:
    enum class Frame { Top, List, Element, Skip };
    enum class TopKey { Code, Msg, Data, Other };

    // A value of `kind` (its number or text when it has one) where the frames say.
    void take(Json::value_t kind, const double* number, Text* text) {
        if (frames_.empty()) {
            if (kind != Json::value_t::null && kind != Json::value_t::object) {
                rootKind_ = base::jsonKindName(kind);  // a null answer is an empty object
            }
            return;
        }
        switch (frames_.back()) {
            case Frame::Top:
                if (topKey_ == TopKey::Code) {
                    code_ = number != nullptr ? std::optional<double>(*number) : std::nullopt;
                } else if (topKey_ == TopKey::Msg) {
                    out_.msg = text != nullptr ? std::move(*text) : std::string();
                } else if (topKey_ == TopKey::Data) {
                    dropList();  // a later "data" replaces an earlier one
                }
                break;
            case Frame::Element:
                if (elementKey_ != nullptr && elementKey_->text != nullptr) {
                    element_.*elementKey_->text = text != nullptr ? std::move(*text) : "";
                } else if (elementKey_ != nullptr) {
                    element_.*elementKey_->number =
                        number != nullptr ? std::optional<double>(*number) : std::nullopt;
                }
                break;
            case Frame::List:  // an element that is no object is passed over
            case Frame::Skip:
                break;
        }
    }

    bool scalar(Json::value_t kind, const double* number, Text* text) {
        take(kind, number, text);
        return true;
    }

    bool open(Json::value_t kind) {
        if (frames_.size() >= static_cast<std::size_t>(base::kMaxJsonDepth)) {
            syntax_ = base::Error("JSON nesting deeper than " +
                                  std::to_string(base::kMaxJsonDepth) + " levels");
            return false;
        }
        Frame next = Frame::Skip;
        const bool object = kind == Json::value_t::object;
        if (frames_.empty()) {
            take(kind, nullptr, nullptr);
            next = object ? Frame::Top : Frame::Skip;
        } else if (frames_.back() == Frame::Top && topKey_ == TopKey::Data && !object) {
            dropList();
            next = Frame::List;
        } else if (frames_.back() == Frame::List && object) {
            element_ = ServerTaskFields();
            next = Frame::Element;
        } else {
            take(kind, nullptr, nullptr);  // a text or number field holding a list or object
        }
        frames_.push_back(next);
        return true;
    }

    bool close() {
        const Frame done = frames_.back();
        frames_.pop_back();
        if (done == Frame::Element) {
            if (auto ts = serverTimeOf(element_)) {
                out_.serverTimes.push_back(*ts);
            }
            ScheduleTask t = taskOf(element_);
            if (t.id > 0 && !t.mac.empty()) {
                out_.tasks.push_back(std::move(t));
            }
        }
        return true;
    }

    void dropList() {
        out_.tasks.clear();
        out_.serverTimes.clear();
    }

    ServerTaskList& out_;
    std::vector<Frame> frames_;
    TopKey topKey_ = TopKey::Other;
    const ServerKey* elementKey_ = nullptr;
    ServerTaskFields element_;
    std::optional<double> code_;
    std::string rootKind_;  // the kind of an answer that is no object
    base::Error syntax_;
};

}  // namespace

std::vector<ScheduleTask> tasksFromServerList(const Json& data, const base::Clock& clock,
                                              ServerClock& server) {
    std::vector<ScheduleTask> kept;
    if (!data.is_array()) {
        return kept;
    }
    for (const Json& element : data) {
        if (!element.is_object()) {
            continue;
        }
        ServerTaskFields f = fieldsOf(element);
        if (auto ts = serverTimeOf(f)) {
            server.sync(*ts, clock);
        }
        ScheduleTask t = taskOf(f);
        if (t.id > 0 && !t.mac.empty()) {
            kept.push_back(std::move(t));
        }
    }
    return kept;
}

base::Error readServerTaskList(std::string_view text, const base::Clock& clock, ServerClock& server,
                               ServerTaskList* out) {
    *out = ServerTaskList();
    ServerListReader reader(*out);
    if (auto err = reader.read(text)) {
        *out = ServerTaskList();
        return err;
    }
    // As tasksFromServerList does for the list of an answer that the caller takes: one read
    // whole, with the code 200.
    if (out->code != 200) {
        return {};
    }
    for (const std::int64_t ts : out->serverTimes) {
        server.sync(ts, clock);
    }
    out->serverTimes = {};
    return {};
}

}  // namespace schedule
