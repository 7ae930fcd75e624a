// The features that carry out the terminal's commands, made from the gateway's parts and
// registered with its router: the one place that lists them. Start-up builds them on the real
// world; the fuzz target and the command-fields test build them on inert parts (an API and a
// downloader that never reach out, packets addressed to 127.0.0.1) and walk the rows they
// registered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/base.h"
#include "cloud/cloud.h"
#include "config/live_config.h"
#include "gateway/connection.h"
#include "gateway/device_sync.h"
#include "gateway/router.h"
#include "schedule/schedule.h"
#include "sshrelay/sshrelay.h"
#include "update/update.h"
#include "wol/wol.h"

namespace app {

// What the features are made from.
struct FeatureParts {
    config::LiveConfig& config;
    cloud::Api& api;
    gateway::Connection& connection;
    gateway::DeviceSync& sync;  // the upload command's, which the gateway owns
    gateway::Replier reply;     // the update's, for the failure it tells after its answer
    const base::Clock& clock;
    wol::BroadcastSettings broadcast;  // the wake command's and the schedule's packets
    std::string storeFile;             // the local schedule
    std::optional<schedule::ScheduleFile> storeRead;  // the file read ahead, if it was
    update::Seams update;
    std::function<void()> stopAfterFault;  // for the schedule loop and the update's self-check
};

// Owns every feature with a command besides the upload (the gateway's); each stops in its owner's
// stop sequence and is destroyed in the reverse order of the members.
class Features {
  public:
    explicit Features(FeatureParts parts);
    // Registers every command: each feature's rows with their decoders and handlers.
    void registerWith(gateway::Router& router);

    std::unique_ptr<schedule::Store> store;
    std::unique_ptr<wol::Waker> waker;
    std::unique_ptr<schedule::Scheduler> scheduler;
    std::unique_ptr<sshrelay::Hub> hub;
    std::unique_ptr<update::Updater> updater;

  private:
    gateway::DeviceSync& sync_;
};

}  // namespace app
