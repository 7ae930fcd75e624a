#include "app/features.h"

namespace app {

Features::Features(FeatureParts parts) : sync_(parts.sync) {
    const wol::BroadcastSettings broadcast = parts.broadcast;
    waker = std::make_unique<wol::Waker>(
        parts.api, parts.clock,
        [broadcast](const std::string& mac, const wol::MagicPacket& packet) {
            return wol::sendWakeAll(broadcast, mac, packet);
        });
    hub = std::make_unique<sshrelay::Hub>(parts.connection, parts.config, parts.clock);
    gateway::Connection& connection = parts.connection;
    updater = std::make_unique<update::Updater>(
        std::move(parts.reply), parts.config, parts.api,
        [&connection] { return connection.commandTopicSubscribed(); }, parts.stopAfterFault,
        std::move(parts.update));
    store = parts.storeRead ? std::make_unique<schedule::Store>(
                                  parts.storeFile, std::move(*parts.storeRead), parts.clock)
                            : std::make_unique<schedule::Store>(parts.storeFile, parts.clock);
    const schedule::Scheduler::BatchSender sendWakes =
        [broadcast](const std::vector<std::string>& macs) {
            return wol::sendWakeAll(broadcast, macs);
        };
    scheduler =
        std::make_unique<schedule::Scheduler>(parts.config, parts.api, parts.clock, store.get(),
                                              sendWakes, std::move(parts.stopAfterFault));
}

void Features::registerWith(gateway::Router& router) {
    sync_.registerWith(router);
    waker->registerWith(router);
    hub->registerWith(router);
    updater->registerWith(router);
    scheduler->registerWith(router);
}

}  // namespace app
