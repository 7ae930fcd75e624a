// A whole message on the command topic as the router takes it: the envelope and the fields of
// every table row, the target and sender, the time window, the user signature, the once-only
// record, the server credential, and the work of the command's row on its lane. The work only
// notes that it ran (a message any decoder refuses must not run); nothing is sent (the
// connection never connects, so replies go nowhere).
#include <atomic>

#include "fuzz_support.h"
#include "gateway/gateway.h"
#include "schedule/schedule.h"
#include "sshrelay/sshrelay.h"
#include "update/update.h"
#include "wol/wol.h"

namespace {

// The terminal the seeds are addressed to and signed for.
config::Config terminal() {
    config::Config c;
    c.user = "alice";
    c.machineCode = "j1";
    c.mqttSign = "sign-key";
    c.mqttTopic = "wol/";
    c.terminalSecret = "terminal-secret";
    return c;
}

// Work that sets `ran`.
template <class Body>
gateway::Handler<Body> noting(std::atomic<bool>& ran) {
    return [&ran](const gateway::Command&, const Body&) -> gateway::Answer {
        ran = true;
        return std::nullopt;
    };
}

template <class Body>
void route(gateway::Router& router, std::int32_t code,
           base::Error (*decode)(const nlohmann::ordered_json&, Body*), std::atomic<bool>& ran) {
    router.handle<Body>(code, decode, noting<Body>(ran));
}

// Whether every field of every command in the message is of its kind and in its range.
bool wholeMessageDecodes(const std::string& payload) {
    gateway::Command cmd;
    wol::WakeBody wake;
    sshrelay::OpenBody open;
    schedule::TaskCommandBody task;
    update::UpgradeBody upgrade;
    return !gateway::decodeCommand(payload, &cmd) && !wol::decodeWakeBody(cmd.body, &wake) &&
           !sshrelay::decodeOpenBody(cmd.body, &open) &&
           !schedule::decodeTaskCommand(cmd.body, &task) &&
           !update::decodeUpgradeBody(cmd.body, &upgrade);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_support::FixedClock clock;
    static config::LiveConfig cfg(terminal(), fuzz_support::scratch().file("config.json"));
    static gateway::Connection conn(cfg, {}, clock, [](const auto&, auto) { return nullptr; });

    // A router of its own for each input, so the once-only record starts empty every time.
    const std::string used = fuzz_support::scratch().file("used_credentials");
    std::remove(used.c_str());
    // Set by any command's work; read after the router has drained.
    std::atomic<bool> ran{false};
    gateway::Router router(cfg, conn, clock, nullptr, used);
    router.handle<wol::WakeBody>(gateway::kWakeCode, wol::decodeWakeBody,
                                 noting<wol::WakeBody>(ran).macIn(&wol::WakeBody::mac));
    router.handle(gateway::kUploadCode, [&ran](const gateway::Command&) -> gateway::Answer {
        ran = true;
        return std::nullopt;
    });
    route<sshrelay::OpenBody>(router, gateway::kSshOpenCode, sshrelay::decodeOpenBody, ran);
    route<schedule::TaskCommandBody>(router, gateway::kTaskSyncCode, schedule::decodeTaskCommand,
                                     ran);
    route<schedule::TaskCommandBody>(router, gateway::kTaskDeleteCode, schedule::decodeTaskCommand,
                                     ran);
    route<update::UpgradeBody>(router, gateway::kUpgradeCode, update::decodeUpgradeBody, ran);

    const std::string payload = fuzz_support::text(data, size);
    router.handleMessage(payload);
    router.drain();
    router.stop();
    fuzz_support::check(!ran || wholeMessageDecodes(payload),
                        "a message with a field of the wrong kind or range is not carried out");
    return 0;
}
