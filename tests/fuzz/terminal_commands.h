// The terminal's commands as start-up registers them (app::Features), on inert parts: an API and
// a downloader that never reach out, packets addressed to 127.0.0.1, the update's program files
// in the scratch folder. A router given them with its work replaced by a probe checks every
// message the way the terminal does without carrying anything out.
#pragma once

#include <memory>

#include "app/features.h"
#include "fuzz_support.h"
#include "gateway/gateway.h"

namespace fuzz_support {

// The terminal the seeds are addressed to and signed for.
inline config::Config terminal() {
    config::Config c;
    c.user = "alice";
    c.machineCode = "j1";
    c.mqttSign = "sign-key";
    c.mqttTopic = "wol/";
    c.terminalSecret = "terminal-secret";
    return c;
}

class InertApi : public cloud::Api {
  public:
    cloud::ApiResult post(const std::string&, cloud::Json) override {
        return cloud::ApiResult::failure(base::Error("no requests here"));
    }
};

class InertDownloader : public cloud::Downloader {
  public:
    base::Result<cloud::Download> download(const std::string&, const std::string&,
                                           std::int64_t) override {
        return base::Result<cloud::Download>::failure(base::Error("no downloads here"));
    }
};

// Made once per process; the routers come and go, the features stay.
class TerminalCommands {
  public:
    TerminalCommands()
        : config_(terminal(), scratch().file("config.json")),
          connection_(config_, {}, clock_, [](const auto&, auto) { return nullptr; }),
          sync_(
              config_, connection_, api_, clock_, [](int, std::function<void()>) {},
              [] { return sysinfo::SysInfo{}; }) {
        update::Seams seams;
        seams.downloader = &downloader_;
        seams.programPath = [](std::string*) { return scratch().file("wol-terminal"); };
        seams.clock = &clock_;
        features_ = std::make_unique<app::Features>(app::FeatureParts{
            config_,
            api_,
            connection_,
            sync_,
            [](const gateway::Command&, const std::string&) {},
            clock_,
            {"", "127.0.0.1", "9"},
            scratch().file("schedule.json"),
            std::nullopt,
            std::move(seams),
            [] {},
        });
    }

    // A router with every command registered and `probe` in place of their work; its record of
    // used credentials is `usedFile`.
    std::unique_ptr<gateway::Router> router(const std::string& usedFile,
                                            std::function<void(const gateway::Command&)> probe) {
        auto r = std::make_unique<gateway::Router>(config_, connection_, clock_, nullptr, usedFile);
        features_->registerWith(*r);
        r->probeWorkWith(std::move(probe));
        return r;
    }

  private:
    FixedClock clock_;
    InertApi api_;
    InertDownloader downloader_;
    config::LiveConfig config_;
    gateway::Connection connection_;
    gateway::DeviceSync sync_;
    std::unique_ptr<app::Features> features_;
};

inline TerminalCommands& terminalCommands() {
    static TerminalCommands commands;
    return commands;
}

}  // namespace fuzz_support
