#include "config/live_config.h"

namespace config {

Config LiveConfig::snapshot() const {
    base::MutexLock lock(mu_);
    return cfg_;
}

Config LiveConfig::change(const std::function<void(Config&)>& edit) {
    base::MutexLock lock(mu_);
    edit(cfg_);
    return cfg_;
}

void LiveConfig::replace(Config cfg) {
    base::MutexLock lock(mu_);
    cfg_ = std::move(cfg);
}

base::Error LiveConfig::save() const {
    base::MutexLock lock(saveMu_);
    const Config copy = snapshot();
    return file_.empty() ? saveConfig(copy) : saveConfigTo(file_, copy);
}

}  // namespace config
