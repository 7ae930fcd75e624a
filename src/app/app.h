// The program's entry: command line, single-instance lock and the start-up sequence.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"
#include "gateway/gateway.h"

namespace app {

// ---- Command line -----------------------------------------------------------------------------

struct Options {
    bool version = false;     // -v, -version
    bool noColour = false;    // -n (no output carries colour codes anyway)
    bool autoUpdate = false;  // -u
    // The broadcast settings: interface (empty = every usable one), IPv4 address, UDP port.
    std::string broadcastIface;
    std::string broadcastAddr = "255.255.255.255";
    std::string broadcastPort = "9";
};

struct ParsedCommandLine {
    enum class Outcome { Run, Help, Bad } outcome = Outcome::Run;
    Options options;
    std::string complaint;  // for Bad: the line printed before the usage listing
};

// Parses the arguments after the program name with one or two leading dashes, "-b=v" or "-b v",
// switches alone or with "=true"/"=false"; parsing stops at the first non-option or at "--".
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);
// The listing printed for -h: what the program is, a heading, then each option in alphabetical
// order.
std::string usageText(const std::string& programName);

// ---- Single-instance lock ---------------------------------------------------------------------

// The held lock file; closing it (or the process ending) lets another instance start.
class InstanceLock {
  public:
    InstanceLock() = default;
    explicit InstanceLock(int handle) : handle_(handle) {}
    InstanceLock(InstanceLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock() { release(); }

    bool held() const { return handle_ >= 0; }
    void release();

  private:
    int handle_ = -1;
};

struct LockResult {
    InstanceLock lock;
    base::Error error;            // set when the lock could not be tried at all
    bool folderUnusable = false;  // with error: the program's folder cannot be written
};

// Takes the lock file ".wol_single.lock" beside the resolved program file, trying every 200 ms
// for 15 s. When another process keeps it, prints the two notice lines with its PID and returns
// not held without an error; a stop request ends the wait the same way, without the notice.
LockResult acquireSingleInstanceLock(std::stop_token stop = {});

// ---- Start-up ---------------------------------------------------------------------------------

// Prints "是否自动更新到新版本？(y/n)：" and answers true only for the word y or Y.
bool confirmUpdate();

// Runs `body` and turns a fault escaping it into the "[Main] 发生未处理错误" log line with a
// stack trace and status 1, after stopping the signal listening and releasing the lock.
int runGuarded(const std::function<int()>& body);

// The whole program: parse, start up, run until interrupted, shut down. Returns the exit status.
// `brokerFactory` makes the broker clients in place of gateway::makeBrokerClient when given (a
// test program's way to another transport).
int terminalMain(int argc, char** argv, gateway::ClientFactory brokerFactory = {});
// Everything after the signal set-up; `stop` is what the signals request.
int runCommandLine(int argc, char** argv, std::stop_source stop,
                   gateway::ClientFactory brokerFactory = {});

}  // namespace app
