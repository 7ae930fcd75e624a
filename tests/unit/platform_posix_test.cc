// The platform's behaviour where its subject is POSIX itself: signals and their masks, the exec
// of a new image, FIFOs and permission bits, and the system's own list of interface addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"

using testing_support::readText;
using testing_support::ScratchDir;

namespace {

// Listens for the stop signals from construction on and counts them.
class SignalCount {
  public:
    SignalCount() {
        platform::startSignalListening([this] {
            std::lock_guard<std::mutex> lock(mu_);
            ++signals_;
            changed_.notify_all();
        });
    }
    // True once `n` signals have been heard (within 10 s).
    bool heard(int n) {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return signals_ == n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    int signals_ = 0;
};

bool blocksStopSignals() {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

}  // namespace

// A stale temporary file of another mode does not pass its bits on; a FIFO where a state file
// belongs is refused at once instead of holding the start.
TEST(StateFiles, ExactModesAndOnlyRegularFilesRead) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file("config.json");
    dir.write("config.json.tmp", "stale");
    ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
    ASSERT_FALSE(platform::replaceFile(path, "{}", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string fifo = dir.file("tasks_local.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string err;
    EXPECT_FALSE(platform::readFile(fifo, &err));
    EXPECT_EQ(err, "open " + fifo + ": not a regular file");
    EXPECT_EQ(platform::readFile(path, &err), std::optional<std::string>("{}"));
}

// A replacement that fails gives the calling thread its own signal mask back.
TEST(ExecInPlace, AProgramThatCannotStartLeavesTheStopSignalsUnblocked) {
    ScratchDir dir;
    const std::string missing = dir.file("no-such-dir/wol-terminal");

    std::string err = platform::realProcesses().execInPlace(missing, {missing, "-b", "127.0.0.1"});

    EXPECT_THAT(err, ::testing::StartsWith("exec " + missing + ": "));
    EXPECT_FALSE(blocksStopSignals());
}

// A restart after a stop signal was taken would throw the stop away with the image that took it:
// the new image would run on, never told. The real replacement is refused once one has come (if
// it were made, this test process would become /bin/false and end with status 1).
TEST(ExecInPlace, IsRefusedOnceAStopSignalHasArrived) {
    SignalCount listener;
    EXPECT_FALSE(platform::stopSignalReceived());
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(listener.heard(1));
    const std::string refusal = platform::realProcesses().execInPlace("/bin/false", {"/bin/false"});
    EXPECT_TRUE(platform::stopSignalReceived());
    platform::stopSignalListening();
    EXPECT_EQ(refusal, "终端收到停止信号，不再重新启动");
}

// A handler that runs on an arbitrary thread can land on one that is starting, ending or inside a
// library; the stop signals are left to the listener alone, and every one of a quick series is
// heard while other threads run.
TEST(SignalListening, ThreadsMadeAfterTheStartLeaveTheSignalsToTheListener) {
    ASSERT_FALSE(blocksStopSignals());
    SignalCount listener;
    bool workerBlocks = false;
    std::thread([&] { workerBlocks = blocksStopSignals(); }).join();
    EXPECT_TRUE(workerBlocks);
    for (int sent = 1; sent <= 20; ++sent) {
        ::kill(::getpid(), sent % 2 == 0 ? SIGINT : SIGTERM);
        ASSERT_TRUE(listener.heard(sent));
    }
    platform::stopSignalListening();
    EXPECT_FALSE(blocksStopSignals()) << "the caller's own mask comes back at the stop";
}

// An image exec'd by a thread that blocks the stop signals would start with them blocked, and an
// older program that does not unblock them could then be stopped by nothing but SIGKILL.
TEST(ExecInPlace, TheNewImageStartsWithTheStopSignalsUnblocked) {
    ScratchDir dir;
    const std::string out = dir.file("status");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        platform::realProcesses().execInPlace(
            "/bin/sh", {"/bin/sh", "-c", "grep '^SigBlk:' /proc/self/status > '" + out + "'"});
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string line = readText(out);
    ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << line;
    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(blocked & (1ull << (SIGINT - 1)), 0u) << line;
    EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u) << line;
}

namespace {

// What getifaddrs (the system's whole view of links and addresses) says the answer is.
std::pair<std::optional<std::string>, std::string> addressByGetifaddrs(const std::string& name) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {std::nullopt, "getifaddrs failed"};
    }
    bool found = false;
    std::optional<std::string> out;
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (name != a->ifa_name) {
            continue;
        }
        found = true;
        if (out || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) {
            char buf[INET_ADDRSTRLEN];
            out = ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        }
    }
    ::freeifaddrs(list);
    if (!found) {
        return {std::nullopt, "route ip+net: no such network interface"};
    }
    return {out, out ? "" : "网卡 " + name + " 上没有可用的 IPv4 地址"};
}

}  // namespace

TEST(InterfaceIPv4, AgreesWithTheSystemsListOfAddresses) {
    std::string err;
    auto names = platform::listInterfaceNames(&err);
    ASSERT_TRUE(names) << err;
    ASSERT_FALSE(names->empty());
    names->insert(names->end(), {"lo:9", "wol-no-such0", std::string(40, 'x'), ""});
    std::vector<std::string> errs;
    const auto addresses = platform::interfaceIPv4s(*names, &errs);
    ASSERT_EQ(addresses.size(), names->size());
    ASSERT_EQ(errs.size(), names->size());
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        const auto [want, wantErr] = addressByGetifaddrs(name);
        EXPECT_EQ(addresses[i], want) << name;
        EXPECT_EQ(errs[i], wantErr) << name;
    }
}
