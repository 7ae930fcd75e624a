// The terminal-information upload, the terminal secret and the broker-settings refresh, run by
// the connection loop's periodic duties and by the upload command. DeviceSync::stop joins its
// background lane.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "cloud/cloud.h"
#include "gateway/connection.h"
#include "gateway/router.h"
#include "sysinfo/sysinfo.h"

namespace gateway {

// The upload command: no fields of its own; the credential covers nothing else.
inline constexpr CommandSpec kUploadCommand{.code = 100002,
                                            .credentialType = "Upload_Device_Msg",
                                            .covers = Covers::Nothing,
                                            .credentialFailureReply = kCredentialFailure,
                                            .expiryReply = kCredentialExpired,
                                            .lane = LaneId::Device};

class DeviceSync {
  public:
    // Collects the host facts anew for each upload (null: the real collection).
    using Collector = std::function<sysinfo::SysInfo()>;
    // Asks the owner to end the process with the status after its orderly stop; `lastWords`
    // then print the closing lines, after everything else.
    using EndProcess = std::function<void(int status, std::function<void()> lastWords)>;

    DeviceSync(config::LiveConfig& cfg, Connection& conn, cloud::Api& api, const base::Clock& clock,
               EndProcess endProcess, Collector collect = nullptr);
    ~DeviceSync();

    // Run after each upload the service answered with 200, once its secret is taken over. Set
    // before the first upload.
    void setAfterUpload(std::function<void()> hook) { afterUpload_ = std::move(hook); }
    // Single-flight upload of the host facts; also takes over the secret the answer carries.
    void uploadSysInfo() EXCLUDES(mu_);
    // Starts uploadSysInfo on the background lane unless one is waiting there; never blocks.
    void uploadInBackground() EXCLUDES(mu_);
    void syncTerminalSecret(const nlohmann::json* data);
    // Registers the upload command: handleUpload once its credential holds.
    void registerWith(Router& router);
    Answer handleUpload();
    void refreshMqttConfig() EXCLUDES(mu_);
    // The watch loop's duties: secret retry, regular upload, broker-settings refresh,
    // resubscription; a stop skips the ones not yet begun.
    void runPeriodicDuties(BrokerClient& client, const std::string& commandTopic,
                           std::stop_token stop) EXCLUDES(mu_, retryMu_);
    // Lets a background upload under way finish and joins its lane.
    void stop();

    std::int64_t lastUploadAt() EXCLUDES(mu_);
    std::int64_t lastConfigSyncAt() EXCLUDES(mu_);

  private:
    config::LiveConfig& cfg_;
    Connection& conn_;
    cloud::Api& api_;
    const base::Clock& clock_;
    EndProcess endProcess_;
    Collector collect_;
    std::function<void()> afterUpload_;

    base::Mutex mu_;
    bool uploading_ GUARDED_BY(mu_) = false;
    bool backgroundQueued_ GUARDED_BY(mu_) = false;
    bool unbound_ GUARDED_BY(mu_) = false;  // the service has dropped the terminal
    std::int64_t lastUpload_ GUARDED_BY(mu_) = 0;
    std::int64_t lastConfigSync_ GUARDED_BY(mu_) = 0;
    base::Mutex retryMu_;
    std::int64_t lastSecretRetry_ GUARDED_BY(retryMu_) = 0;
    base::Lane background_;
};

}  // namespace gateway
