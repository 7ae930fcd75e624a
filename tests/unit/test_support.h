// Helpers shared by the unit tests: scratch directories, fault-injecting file operations, a fixed
// clock and the independent known answers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "platform/platform.h"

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

// The names in a directory, sorted.
inline std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The real file operations with a record of each call ("write /dir/f.tmp") and, when `failAt`
// names one ("create", "write", "flush", "close", "rename", "flushDirectory"), that operation
// failing with "OP PATH: injected failure". A failing write first writes half the bytes and a
// failing close still releases the handle, as the system would.
class FaultyFileOps : public platform::FileOps {
  public:
    explicit FaultyFileOps(std::string failAt = "") : failAt_(std::move(failAt)) {}

    std::vector<std::string> calls;

    std::optional<File> create(const std::string& path, unsigned mode, std::string* err) override {
        if (fails("create", path, err)) {
            return std::nullopt;
        }
        return real().create(path, mode, err);
    }
    bool write(const File& file, std::string_view bytes, std::string* err) override {
        if (fails("write", file.path, err)) {
            std::string ignored;
            real().write(file, bytes.substr(0, bytes.size() / 2), &ignored);
            return false;
        }
        return real().write(file, bytes, err);
    }
    bool flush(const File& file, std::string* err) override {
        return !fails("flush", file.path, err) && real().flush(file, err);
    }
    bool close(const File& file, std::string* err) override {
        if (fails("close", file.path, err)) {
            std::string ignored;
            real().close(file, &ignored);
            return false;
        }
        return real().close(file, err);
    }
    bool rename(const std::string& from, const std::string& to, std::string* err) override {
        return !fails("rename", from + " " + to, err) && real().rename(from, to, err);
    }
    bool flushDirectory(const std::string& dir, std::string* err) override {
        return !fails("flushDirectory", dir, err) && real().flushDirectory(dir, err);
    }
    void remove(const std::string& path) override {
        calls.push_back("remove " + path);
        real().remove(path);
    }
    bool erase(const std::string& path, std::string* err) override {
        return !fails("erase", path, err) && real().erase(path, err);
    }
    bool link(const std::string& existing, const std::string& to, std::string* err) override {
        return !fails("link", existing + " " + to, err) && real().link(existing, to, err);
    }

  private:
    static platform::FileOps& real() { return platform::realFileOps(); }
    // `failAt` is an operation ("rename"), or one and a part of its paths ("rename .new"), for
    // a step among several of one kind.
    bool fails(const std::string& op, const std::string& what, std::string* err) {
        calls.push_back(op + " " + what);
        const auto space = failAt_.find(' ');
        const std::string path = space == std::string::npos ? "" : failAt_.substr(space + 1);
        if (op != failAt_.substr(0, space) || what.find(path) == std::string::npos) {
            return false;
        }
        *err = op + " " + what + ": injected failure";
        return true;
    }

    std::string failAt_;
};

// Sets the time zone for a test (POSIX rule strings need no zone database) and puts the one
// before it back at the end.
class ScopedZone {
  public:
    ScopedZone() {
        if (const char* tz = std::getenv("TZ")) {
            saved_ = tz;
        }
    }
    ~ScopedZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;
    void use(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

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
