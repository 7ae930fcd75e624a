// The gateway: four parts with one job each, wired together for the terminal that owns them.
//
//   config::LiveConfig  the configuration record shared by every thread (config/live_config.h);
//   Connection  the broker connection (gateway/connection.h);
//   DeviceSync  the terminal-information upload, the terminal secret and the broker-settings
//               refresh (gateway/device_sync.h);
//   Router      the commands (gateway/router.h).
//
// Whoever owns these objects stops them (Router::stop, DeviceSync::stop, Connection::goOffline)
// before destroying them; no thread outlives its owner. A feature includes only the part whose
// contract it uses.
#pragma once

#include <stop_token>
#include <string>

#include "base/base.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "config/live_config.h"
#include "gateway/connection.h"
#include "gateway/device_sync.h"
#include "gateway/router.h"

namespace gateway {

// What tests replace; the defaults are the real ones.
struct Seams {
    cloud::Api* api = nullptr;  // null: signed calls built from the live configuration
    ClientFactory factory = makeBrokerClient;
    DeviceSync::Collector collect;  // null: the real collection
    std::string configFile;         // empty: config.json beside the program; other state
                                    // files go beside it
    Timing timing;
    const base::Clock* clock = &base::systemClock();
    std::stop_token stop;  // the terminal's: ends the signed calls
};

struct Gateway {
    Gateway(config::Config cfg, DeviceSync::EndProcess endProcess, Seams seams = {});
    // Drops the broker client before the parts its callbacks reach go.
    ~Gateway();

    config::LiveConfig config;
    cloud::SignedApi signedApi;
    cloud::Api& api;
    Connection connection;
    DeviceSync sync;
    Router router;
};

}  // namespace gateway
