// Helpers shared by the unit tests: scratch directories and the independent known answers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base.h"

namespace testing_support {

// A fresh directory under the system's temporary folder, removed with the object.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wolXXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes `text` at `rel`, creating parent folders.
    void write(const std::string& rel, const std::string& text) const {
        std::filesystem::path p = file(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(file(rel)); }

  private:
    std::string path_;
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A clock that stays where the test puts it.
class FixedClock : public base::Clock {
  public:
    explicit FixedClock(std::int64_t unixMillis) : millis_(unixMillis) {}
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis_));
    }
    void set(std::int64_t unixMillis) { millis_ = unixMillis; }

  private:
    std::int64_t millis_;
};

// Known answers computed outside this code base.
inline const nlohmann::json& vectors() {
    static const nlohmann::json v = nlohmann::json::parse(readText(WOL_VECTORS_JSON));
    return v;
}

}  // namespace testing_support
