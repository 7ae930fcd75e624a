// The configuration record the running terminal's threads share.
#pragma once

#include <functional>
#include <string>

#include "base/base.h"
#include "config/config.h"

namespace config {

// The one configuration record after start-up. Every reader takes a copy; every change is made
// under the lock; saves write a copy.
class LiveConfig {
  public:
    // `file` is where saves go (empty: config.json beside the program).
    explicit LiveConfig(Config initial = {}, std::string file = "")
        : cfg_(std::move(initial)), file_(std::move(file)) {}

    Config snapshot() const EXCLUDES(mu_);
    // Runs `edit` on the record under the lock and returns a copy of the result. `edit` must not
    // block.
    Config change(const std::function<void(Config&)>& edit) EXCLUDES(mu_);
    void replace(Config cfg) EXCLUDES(mu_);
    // Writes the record as it is now to the file. Saves take turns (they share the file's
    // temporary), so a save made after a change never leaves an older record in the file.
    base::Error save() const EXCLUDES(saveMu_);

  private:
    mutable base::Mutex mu_;
    Config cfg_ GUARDED_BY(mu_);
    mutable base::Mutex saveMu_;
    const std::string file_;
};

}  // namespace config
