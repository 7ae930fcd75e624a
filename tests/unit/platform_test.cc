#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"

using platform::ReplaceStep;
using testing_support::FaultyFileOps;
using testing_support::listDir;
using testing_support::readText;
using testing_support::ScratchDir;

namespace {

unsigned permissionBits(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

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

// A TCP socket bound to a free port of 127.0.0.1, listening or not; its port in *port.
int loopbackSocket(bool listening, int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

TEST(ReplaceFile, WritesFlushesRenamesThenFlushesTheDirectory) {
    ScratchDir dir;
    const std::string path = dir.file("tasks.json");
    dir.write("tasks.json", "old bytes");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    FaultyFileOps ops;

    platform::ReplaceOutcome out = platform::replaceFile(path, "new bytes", 0600, ops);

    EXPECT_FALSE(out) << out.error;
    EXPECT_EQ(readText(path), "new bytes");
    // A fresh file took the old one's place: the permission bits are the new ones.
    EXPECT_EQ(permissionBits(path), 0600u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"tasks.json"});
    const std::string tmp = path + ".tmp";
    EXPECT_EQ(ops.calls, (std::vector<std::string>{
                             "create " + tmp,
                             "write " + tmp,
                             "flush " + tmp,
                             "close " + tmp,
                             "rename " + tmp + " " + path,
                             "flushDirectory " + dir.path(),
                         }));
}

TEST(ReplaceFile, AFailureUpToTheRenameKeepsTheOldFileAndLeavesNoTemporary) {
    struct Case {
        const char* failAt;
        ReplaceStep step;
    } cases[] = {
        {"create", ReplaceStep::Write},  {"write", ReplaceStep::Write},
        {"flush", ReplaceStep::Write},   {"close", ReplaceStep::Write},
        {"rename", ReplaceStep::Rename},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("config.json");
        const std::string tmp = path + ".tmp";
        dir.write("config.json", std::string("old\0bytes", 9));
        FaultyFileOps ops(c.failAt);

        platform::ReplaceOutcome out = platform::replaceFile(path, "new bytes", 0600, ops);

        ASSERT_TRUE(out) << c.failAt;
        EXPECT_EQ(out.failed, c.step) << c.failAt;
        const std::string what = c.step == ReplaceStep::Rename ? tmp + " " + path : tmp;
        EXPECT_EQ(out.error, std::string(c.failAt) + " " + what + ": injected failure");
        EXPECT_EQ(readText(path), std::string("old\0bytes", 9)) << c.failAt;
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"config.json"}) << c.failAt;
        EXPECT_EQ(ops.calls.back(), "remove " + tmp) << c.failAt;
    }
}

TEST(ReplaceFile, AFailedDirectoryFlushIsNotAFailure) {
    ScratchDir dir;
    const std::string path = dir.file("config.json");
    FaultyFileOps ops("flushDirectory");

    platform::ReplaceOutcome out = platform::replaceFile(path, "new", 0600, ops);

    EXPECT_FALSE(out) << out.error;
    EXPECT_EQ(out.failed, ReplaceStep::Done);
    EXPECT_EQ(readText(path), "new");
}

TEST(ReplaceFile, ReportsTheSystemsMessages) {
    ScratchDir dir;
    const std::string missing = dir.file("no-such-dir/config.json");
    platform::ReplaceOutcome noDir = platform::replaceFile(missing, "x", 0600);
    EXPECT_EQ(noDir.failed, ReplaceStep::Write);
    EXPECT_EQ(noDir.error, "open " + missing + ".tmp: No such file or directory");

    // A directory that is not empty cannot be renamed over.
    const std::string blocked = dir.file("blocked");
    dir.write("blocked/keep", "old");
    platform::ReplaceOutcome onDir = platform::replaceFile(blocked, "x", 0600);
    EXPECT_EQ(onDir.failed, ReplaceStep::Rename);
    EXPECT_THAT(onDir.error, ::testing::StartsWith("rename " + blocked + ".tmp " + blocked + ": "));
    EXPECT_EQ(readText(blocked + "/keep"), "old");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"blocked"});
}

// A stale temporary file of another mode does not pass its bits on; a FIFO or a directory where
// a state file belongs is refused at once instead of holding the start.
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
    EXPECT_FALSE(platform::readFile(dir.path(), &err));
    EXPECT_EQ(err, "open " + dir.path() + ": not a regular file");
    EXPECT_EQ(platform::readFile(path, &err), std::optional<std::string>("{}"));
}

TEST(WriteFile, ReportsTheFirstFailureAndReleasesTheHandle) {
    ScratchDir dir;
    const std::string path = dir.file("f");
    for (const char* failAt : {"write", "flush"}) {
        FaultyFileOps ops(failAt);
        std::string err;
        EXPECT_FALSE(platform::writeFile(path, "bytes", 0600, true, &err, ops));
        EXPECT_EQ(err, std::string(failAt) + " " + path + ": injected failure");
        EXPECT_EQ(ops.calls.back(), "close " + path);
    }
    FaultyFileOps ops;
    std::string err;
    EXPECT_TRUE(platform::writeFile(path, "bytes", 0600, false, &err, ops)) << err;
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"create " + path, "write " + path, "close " + path}));
    EXPECT_EQ(readText(path), "bytes");
}

TEST(ExecInPlace, AProgramThatCannotStartLeavesThisProcessAsItWas) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string missing = "/nonexistent-dir/wol-terminal";

    std::string err = platform::realProcesses().execInPlace(missing, {missing, "-b", "127.0.0.1"});

    EXPECT_EQ(err, "exec " + missing + ": No such file or directory");
    EXPECT_FALSE(blocksStopSignals());
    // Descriptors opened before the attempt still work.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(fds[0]);
    ::close(fds[1]);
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

TEST(StartArguments, KeepTheCommandLineInOrder) {
    char prog[] = "/opt/wol/wol-terminal", flag[] = "-p", port[] = "40009";
    char* argv[] = {prog, flag, port, nullptr};
    platform::rememberArguments(3, argv);
    EXPECT_EQ(platform::startArguments(),
              (std::vector<std::string>{"/opt/wol/wol-terminal", "-p", "40009"}));
}

// Every limit is an hour: a wait that a wake-up or a ready socket does not end hangs the test.
TEST(Wakeup, ANotifyOrAReadySocketEndsTheWait) {
    constexpr std::chrono::hours kNever{1};
    platform::Wakeup wake;
    wake.notify();
    wake.notify();
    EXPECT_FALSE(wake.wait(kNever)) << "notified before the wait";

    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake.notify();
    });
    EXPECT_FALSE(wake.wait(kNever)) << "notified during the wait";
    notifier.join();

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(wake.wait(std::chrono::milliseconds(0), pair[0])) << "nothing to read yet";
    EXPECT_TRUE(wake.wait(kNever, pair[0], platform::Wakeup::Ready::ToWrite));
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_TRUE(wake.wait(kNever, pair[0]));
    ::close(pair[1]);
    char c;
    ASSERT_EQ(::read(pair[0], &c, 1), 1);
    EXPECT_TRUE(wake.wait(kNever, pair[0])) << "hung up";
    ::close(pair[0]);
}

TEST(DialTcp, ConnectsOrSaysWhyNot) {
    int listeningPort = 0;
    int closedPort = 0;
    const int listener = loopbackSocket(true, &listeningPort);
    const int bound = loopbackSocket(false, &closedPort);  // taken, so nobody else listens there
    platform::Wakeup wake;
    const auto never = [] { return false; };

    std::string err;
    constexpr int kBuffer = 100000;  // below the system's cap, wherever it is
    auto fd = platform::dialTcp("127.0.0.1", std::to_string(listeningPort), kBuffer,
                                std::chrono::seconds(10), wake, never, &err);
    ASSERT_TRUE(fd) << err;
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    ASSERT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    EXPECT_NE(noDelay, 0) << "small writes are not held back";
    int buffer = 0;
    len = sizeof buffer;
    ASSERT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &buffer, &len), 0);
    EXPECT_EQ(buffer, 2 * kBuffer) << "the kernel doubles what it is asked for, for its overhead";
    const int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(::write(*fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(accepted, &c, 1), 1);
    ::close(accepted);
    ::close(*fd);

    fd = platform::dialTcp("127.0.0.1", std::to_string(closedPort), 0, std::chrono::seconds(10),
                           wake, never, &err);
    EXPECT_FALSE(fd);
    EXPECT_EQ(err,
              "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: Connection refused");
    ::close(bound);
    ::close(listener);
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
