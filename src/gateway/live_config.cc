#include "gateway/gateway.h"

namespace gateway {

config::Config LiveConfig::snapshot() const {
    base::MutexLock lock(mu_);
    return cfg_;
}

config::Config LiveConfig::change(const std::function<void(config::Config&)>& edit) {
    base::MutexLock lock(mu_);
    edit(cfg_);
    return cfg_;
}

void LiveConfig::replace(config::Config cfg) {
    base::MutexLock lock(mu_);
    cfg_ = std::move(cfg);
}

base::Error LiveConfig::save() const {
    base::MutexLock lock(saveMu_);
    const config::Config copy = snapshot();
    return file_.empty() ? config::saveConfig(copy) : config::saveConfigTo(file_, copy);
}

}  // namespace gateway
