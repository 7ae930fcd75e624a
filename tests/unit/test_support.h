// Helpers shared by the unit tests: scratch directories, fault-injecting file operations, a fixed
// clock and the independent known answers. What is here serves every system as it is; the few
// things each system does its own way are in support_posix.cc and support_windows.cc, of which the
// build takes its system's.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "platform/platform.h"

namespace testing_support {

// ---- What each system does its own way (support_posix.cc, support_windows.cc) ------------------

// Sets or removes a variable of this process's environment.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);
// Makes the C library take the time zone from TZ again.
void reloadTimeZone();

// The permission bits of a file (the low nine bits of its mode). Windows keeps none: there this
// is nullopt, and a test leaves its checks of them out.
std::optional<unsigned> permissionBits(const std::string& path);

// Standard input reads `text` (from a pipe) while the object lives; the one before comes back at
// the end.
class ScopedStdin {
  public:
    explicit ScopedStdin(const std::string& text);
    ~ScopedStdin();
    ScopedStdin(const ScopedStdin&) = delete;
    ScopedStdin& operator=(const ScopedStdin&) = delete;

  private:
    int saved_ = -1;
};

// ---- Files ------------------------------------------------------------------------------------

// Paths are UTF-8 at the platform seam on every system; the standard library's narrow paths are
// in the ANSI code page on Windows, so the tests convert through its UTF-8 forms.
inline std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8Path(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

inline bool fileExists(const std::string& path) {
    return std::filesystem::exists(fsPath(path));
}

// A fresh directory under the system's temporary folder, removed with the object. Its path is
// written with "/" between names on every system, as are the ones file() makes.
class ScratchDir {
  public:
    ScratchDir() {
        const std::filesystem::path temp = std::filesystem::temp_directory_path();
        std::random_device random;
        std::filesystem::path candidate;
        do {
            candidate = temp / ("wol" + std::to_string(random()));
        } while (!std::filesystem::create_directory(candidate));
        path_ = utf8Path(candidate);
    }
    ~ScratchDir() { std::filesystem::remove_all(fsPath(path_)); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes `text` at `rel`, creating parent folders.
    void write(const std::string& rel, const std::string& text) const {
        const std::filesystem::path p = fsPath(file(rel));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void mkdir(const std::string& rel) const {
        std::filesystem::create_directories(fsPath(file(rel)));
    }

  private:
    std::string path_;
};

inline std::string readText(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names in a directory, sorted.
inline std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(fsPath(path))) {
        names.push_back(utf8Path(e.path().filename()));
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
    void removeQuietly(const std::string& path) override {
        calls.push_back("remove " + path);
        real().removeQuietly(path);
    }
    bool remove(const std::string& path, std::string* err) override {
        return !fails("remove", path, err) && real().remove(path, err);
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

// Keeps a second name of the file at `path`, so that a test can tell later whether that path
// still names the same file or a new one has been renamed into its place (every save does that).
class SameFileWatch {
  public:
    explicit SameFileWatch(std::string path) : path_(std::move(path)), twin_(path_ + ".twin") {
        std::string err;
        EXPECT_TRUE(platform::realFileOps().link(path_, twin_, &err)) << err;
    }
    ~SameFileWatch() { platform::removeFile(twin_); }
    SameFileWatch(const SameFileWatch&) = delete;
    SameFileWatch& operator=(const SameFileWatch&) = delete;
    bool unchanged() const { return platform::sameFile(path_, twin_); }

  private:
    std::string path_, twin_;
};

// A message that ends in the system's text for a failure: `prefix`, then on Linux exactly the C
// library's `posixText`; on Windows any text of the system's (its words differ between Windows
// versions and Wine).
inline ::testing::Matcher<const std::string&> systemMessage(const std::string& prefix,
                                                            const std::string& posixText) {
    if (platform::buildOs() == "linux") {
        return ::testing::Eq(prefix + posixText);
    }
    return ::testing::AllOf(::testing::StartsWith(prefix),
                            ::testing::SizeIs(::testing::Gt(prefix.size())));
}

// The whole text matches the (ECMAScript) regular expression. GoogleTest's own expressions are
// POSIX ones on Linux but a small subset on Windows, without [...] or {n}.
MATCHER_P(MatchesPattern, pattern, "") {
    return std::regex_match(arg, std::regex(pattern));
}

// ---- Time -------------------------------------------------------------------------------------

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
            setEnvironment("TZ", *saved_);
        } else {
            unsetEnvironment("TZ");
        }
        reloadTimeZone();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;
    void use(const char* tz) {
        setEnvironment("TZ", tz);
        reloadTimeZone();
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
