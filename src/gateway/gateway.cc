#include "gateway/gateway.h"
#include "config/config.h"
#include "platform/platform.h"

namespace gateway {

Gateway::Gateway(config::Config cfg, DeviceSync::EndProcess endProcess, Seams seams)
    : config(std::move(cfg), seams.configFile),
      signedApi([this] { return config.snapshot(); }, *seams.clock, seams.stop),
      api(seams.api != nullptr ? *seams.api : signedApi),
      connection(config, seams.timing, *seams.clock, std::move(seams.factory)),
      sync(config, connection, api, *seams.clock, std::move(endProcess), std::move(seams.collect)),
      router(
          config, connection, *seams.clock, [this] { sync.uploadInBackground(); },
          config::stateFileBeside(seams.configFile, config::kUsedCredentialsFile)) {
    connection.setCommandSink(
        [this](const std::string&, const std::string& payload) { router.handleMessage(payload); });
    connection.setPeriodicDuties(
        [this](BrokerClient& client, const std::string& topic, std::stop_token stop) {
            sync.runPeriodicDuties(client, topic, stop);
        });
}

Gateway::~Gateway() {
    router.stop();
    sync.stop();
    connection.goOffline(false);
}

}  // namespace gateway
