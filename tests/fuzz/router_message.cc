// A whole message on the command topic as the router takes it: the envelope, the target and
// sender, the time window, the user signature, the once-only record and, on the command's lane,
// the body decoder of its table row. The work itself does nothing; nothing is sent (the
// connection never connects, so replies go nowhere).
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
    c.User = "alice";
    c.Jiqima = "j1";
    c.MqttSign = "sign-key";
    c.MqttTopic = "wol/";
    c.TerminalSecret = "terminal-secret";
    return c;
}

template <class Body>
void route(gateway::Router& router, std::int32_t code,
           base::Error (*decode)(const nlohmann::ordered_json&, Body*)) {
    router.handle<Body>(code, decode, [](const gateway::Command&, const Body&) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_support::FixedClock clock;
    static gateway::LiveConfig cfg(terminal(), fuzz_support::scratch().file("config.json"));
    static gateway::Connection conn(cfg, {}, clock, [](const auto&, auto) { return nullptr; });

    // A router of its own for each input, so the once-only record starts empty every time.
    const std::string used = fuzz_support::scratch().file("used_credentials");
    std::remove(used.c_str());
    gateway::Router router(cfg, conn, clock, nullptr, used);
    route<wol::WakeBody>(router, gateway::kWakeCode, wol::decodeWakeBody);
    router.handle(gateway::kUploadCode, [](const gateway::Command&) {});
    route<sshrelay::OpenBody>(router, gateway::kSshOpenCode, sshrelay::decodeOpenBody);
    route<schedule::TaskCommandBody>(router, gateway::kTaskSyncCode, schedule::decodeTaskCommand);
    route<schedule::TaskCommandBody>(router, gateway::kTaskDeleteCode, schedule::decodeTaskCommand);
    route<update::UpgradeBody>(router, gateway::kUpgradeCode, update::decodeUpgradeBody);

    router.handleMessage(fuzz_support::text(data, size));
    router.drain();
    router.stop();
    return 0;
}
