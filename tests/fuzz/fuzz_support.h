// Helpers shared by the fuzz targets: the input as text or as a command's body, a fixed clock, a
// scratch folder for the decoders that read files, and a check that stops the run when a property
// fails.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "gateway/gateway.h"

namespace fuzz_support {

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The body of the command message in the input, read by `decode` the way the router's table
// hands it over; nullopt when the message or its body does not decode.
template <class Body, class Decode>
std::optional<Body> commandBody(const std::uint8_t* data, std::size_t size, Decode decode) {
    gateway::Command cmd;
    Body body;
    if (gateway::decodeCommand(text(data, size), &cmd) || decode(cmd.body, &body)) {
        return std::nullopt;
    }
    return body;
}

// A fixed instant, so a run repeats exactly whatever the date.
inline constexpr std::int64_t kNowSeconds = 1767225600;  // 2026-01-01 00:00:00 UTC

class FixedClock : public base::Clock {
  public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds));
    }
};

// One folder per process under the system's temporary folder, removed at exit; the targets that
// read files write each input into it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wolfuzzXXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Empties the folder between inputs, so one input's files never meet the next.
    void clear() const {
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            std::filesystem::remove_all(entry.path());
        }
    }

  private:
    std::string path_;
};

inline ScratchDir& scratch() {
    static ScratchDir dir;
    return dir;
}

// Writes `bytes` to `path` or stops the run: a target that cannot write its input tests nothing.
inline void writeInput(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// A property of the decoder that must hold for every input; a failure ends the run like a crash.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz_support
