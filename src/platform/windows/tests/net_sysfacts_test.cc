// The Windows network and host-fact functions of the platform seam, against the system itself:
// every socket is on 127.0.0.1, and the expected answers come from other parts of the system's
// interface than the code under test uses.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/sysfacts.h"
#include "platform/windows/windows_util.h"

namespace {

using ::testing::StartsWith;

// GoogleTest's own regular expressions on Windows know no groups, classes or alternatives.
::testing::AssertionResult matches(const std::string& text, const char* pattern) {
    if (std::regex_match(text, std::regex(pattern))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << text << "\" does not match " << pattern;
}

constexpr std::chrono::hours kNever{1};  // a wait that should end by itself hangs the test instead

SOCKET toSocket(int handle) {
    return static_cast<SOCKET>(static_cast<std::intptr_t>(handle));
}

void startWinsock() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    ASSERT_TRUE(started);
}

// A socket on 127.0.0.1 with a port of the system's choice.
SOCKET loopbackSocket(int type, int* port) {
    startWinsock();
    const SOCKET s = socket(AF_INET, type, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int len = sizeof addr;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    *port = ntohs(addr.sin_port);
    return s;
}

SOCKET loopbackListener(int backlog, int* port) {
    const SOCKET s = loopbackSocket(SOCK_STREAM, port);
    EXPECT_EQ(listen(s, backlog), 0);
    return s;
}

// ---- Naming rules ---------------------------------------------------------------------------

TEST(WindowsNames, ProductName) {
    struct Case {
        const char* recorded;
        std::uint32_t build;
        const char* servicePack;
        const char* want;
    } cases[] = {
        {"Windows 10 Pro", 22000, "", "Microsoft Windows 11 Pro"},
        {"Windows 10 Pro", 21999, "", "Microsoft Windows 10 Pro"},
        {"Windows 10 Enterprise", 26100, "", "Microsoft Windows 11 Enterprise"},
        {"Microsoft Windows 10 Home", 22631, "", "Microsoft Windows 11 Home"},
        {"Windows Server 2022 Standard", 20348, "", "Microsoft Windows Server 2022 Standard"},
        {"Microsoft Windows 7", 7601, "Service Pack 1", "Microsoft Windows 7 Service Pack 1"},
        {"Windows 7 Ultimate", 7601, "Service Pack 1",
         "Microsoft Windows 7 Ultimate Service Pack 1"},
        {"MicrosoftWindows", 1, "", "MicrosoftWindows"},
        {"", 0, "", "Microsoft "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::win::productName(c.recorded, c.build, c.servicePack), c.want)
            << c.recorded << " " << c.build;
    }
}

TEST(WindowsNames, ProductType) {
    EXPECT_EQ(platform::win::productTypeText(VER_NT_WORKSTATION), "Standalone Workstation");
    EXPECT_EQ(platform::win::productTypeText(VER_NT_DOMAIN_CONTROLLER),
              "Server (Domain Controller)");
    EXPECT_EQ(platform::win::productTypeText(VER_NT_SERVER), "Server");
    EXPECT_EQ(platform::win::productTypeText(0), "");
    EXPECT_EQ(platform::win::productTypeText(4), "");
}

TEST(WindowsNames, NativeArchitecture) {
    struct Case {
        std::uint16_t architecture, level;
        const char* want;
    } cases[] = {
        {PROCESSOR_ARCHITECTURE_AMD64, 6, "x86_64"}, {PROCESSOR_ARCHITECTURE_ARM64, 8, "aarch64"},
        {PROCESSOR_ARCHITECTURE_ARM, 7, "arm"},      {PROCESSOR_ARCHITECTURE_IA64, 31, "ia64"},
        {PROCESSOR_ARCHITECTURE_INTEL, 0, "i386"},   {PROCESSOR_ARCHITECTURE_INTEL, 2, "i386"},
        {PROCESSOR_ARCHITECTURE_INTEL, 3, "i386"},   {PROCESSOR_ARCHITECTURE_INTEL, 4, "i486"},
        {PROCESSOR_ARCHITECTURE_INTEL, 5, "i586"},   {PROCESSOR_ARCHITECTURE_INTEL, 6, "i686"},
        {PROCESSOR_ARCHITECTURE_INTEL, 7, "i686"},   {PROCESSOR_ARCHITECTURE_INTEL, 15, "i686"},
        {PROCESSOR_ARCHITECTURE_MIPS, 4, ""},        {PROCESSOR_ARCHITECTURE_UNKNOWN, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::win::nativeArchText(c.architecture, c.level), c.want)
            << c.architecture << " level " << c.level;
    }
}

TEST(WindowsNames, PlatformText) {
    EXPECT_EQ(platform::win::versionText(10, 0, 22631), "10.0.22631 Build 22631");
    EXPECT_EQ(platform::win::platformText("Microsoft Windows 11 Pro", "Standalone Workstation",
                                          "10.0.22631 Build 22631"),
              "Microsoft Windows 11 Pro Standalone Workstation (10.0.22631 Build 22631)");
    EXPECT_EQ(platform::win::platformText("Microsoft Windows X", "", "1.2.3 Build 3"),
              "Microsoft Windows X  (1.2.3 Build 3)");
}

// ---- Host facts -----------------------------------------------------------------------------

TEST(WindowsHostFacts, BuildNames) {
    EXPECT_EQ(platform::buildOs(), "windows");
    EXPECT_EQ(platform::buildArch(), sizeof(void*) == 8 ? "amd64" : "386");
}

TEST(WindowsHostFacts, HostQueryIsWhole) {
    const auto h = platform::queryHost("/");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kernelOs, "windows");
    EXPECT_TRUE(matches(h->hostId, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    EXPECT_TRUE(matches(h->platform,
                        "Microsoft .+ (Standalone Workstation|Server \\(Domain Controller\\)|"
                        "Server|) \\([0-9]+\\.[0-9]+\\.([0-9]+) Build \\2\\)"));
    EXPECT_TRUE(matches(h->procCount, "[1-9][0-9]*"));
    EXPECT_EQ(h->hostname, platform::hostName().value_or("(none)"));
    const std::set<std::string> known = {"x86_64", "aarch64", "arm",  "ia64", "i386",
                                         "i486",   "i586",    "i686", ""};
    EXPECT_TRUE(known.count(h->kernelArch)) << h->kernelArch;
}

TEST(WindowsHostFacts, MemoryAndBootTime) {
    const auto m = platform::queryMemory("/");
    ASSERT_TRUE(m);
    EXPECT_GT(m->totalBytes, 0u);
    EXPECT_LE(m->availableBytes, m->totalBytes);
    EXPECT_LE(m->loadPercent, 100u);
    const auto boot = platform::queryBootTime("/");
    ASSERT_TRUE(boot);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_GT(*boot, 0);
    EXPECT_LE(*boot, now);
}

TEST(WindowsHostFacts, Processors) {
    const auto p = platform::queryProcessors("/");
    ASSERT_TRUE(p);
    EXPECT_TRUE(matches(p->name, "\\S(.*\\S)?")) << "named, without spaces around";
    EXPECT_TRUE(matches(p->cores, "[1-9][0-9]*"));
    EXPECT_TRUE(matches(p->mhz, "[1-9][0-9]*"));
    EXPECT_TRUE(matches(p->physical, "[1-9][0-9]*"));
    EXPECT_GE(std::stoul(p->physical), std::stoul(p->cores));
    const auto logical = platform::queryLogicalProcessors("/");
    ASSERT_TRUE(logical);
    EXPECT_GE(*logical, std::stoul(p->physical));

    const auto before = platform::queryCpuTimes("/");
    const auto after = platform::queryCpuTimes("/");
    ASSERT_TRUE(before && after);
    EXPECT_GT(before->total, 0u);
    EXPECT_LE(before->busy, before->total);
    EXPECT_GE(after->total, before->total);
    EXPECT_GE(after->busy, before->busy);
}

// ---- Interfaces -----------------------------------------------------------------------------

TEST(WindowsInterfaces, NamesFollowTheList) {
    std::string err;
    const auto list = platform::listInterfaces(&err);
    ASSERT_TRUE(list) << err;
    const auto names = platform::listInterfaceNames(&err);
    ASSERT_TRUE(names) << err;
    ASSERT_EQ(names->size(), list->size());
    bool loopback = false;
    for (std::size_t i = 0; i < list->size(); ++i) {
        EXPECT_EQ((*names)[i], (*list)[i].name);
        loopback = loopback || (*list)[i].loopback;
    }
    EXPECT_TRUE(loopback) << "the loopback interface is listed";
}

// The non-loopback IPv4 addresses of an interface by its alias, from the address table; nullopt
// when no interface has that alias.
std::optional<std::set<std::string>> addressesByTable(const std::string& name) {
    const auto alias = platform::win::widen(name);
    NET_LUID luid{};
    if (!alias || alias->empty() || ConvertInterfaceAliasToLuid(alias->c_str(), &luid) != 0) {
        return std::nullopt;
    }
    MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
    EXPECT_EQ(GetUnicastIpAddressTable(AF_INET, &table), static_cast<DWORD>(NO_ERROR));
    std::set<std::string> out;
    for (ULONG i = 0; table != nullptr && i < table->NumEntries; ++i) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        const IN_ADDR in = row.Address.Ipv4.sin_addr;
        if (row.InterfaceLuid.Value != luid.Value || (ntohl(in.s_addr) >> 24) == 127) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        out.insert(inet_ntop(AF_INET, &in, text, sizeof text));
    }
    FreeMibTable(table);
    return out;
}

TEST(WindowsInterfaces, IPv4AgreesWithTheAddressTable) {
    std::string err;
    auto names = platform::listInterfaceNames(&err);
    ASSERT_TRUE(names) << err;
    ASSERT_FALSE(names->empty());
    names->insert(names->end(), {"wol-no-such0", std::string(300, 'x'), ""});
    std::vector<std::string> errs;
    const auto addresses = platform::interfaceIPv4s(*names, &errs);
    ASSERT_EQ(addresses.size(), names->size());
    ASSERT_EQ(errs.size(), names->size());
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        const auto want = addressesByTable(name);
        if (!want) {
            EXPECT_FALSE(addresses[i]) << name;
            EXPECT_EQ(errs[i], "route ip+net: no such network interface") << name;
        } else if (want->empty()) {
            EXPECT_FALSE(addresses[i]) << name;
            EXPECT_EQ(errs[i], "网卡 " + name + " 上没有可用的 IPv4 地址") << name;
        } else {
            ASSERT_TRUE(addresses[i]) << name << ": " << errs[i];
            EXPECT_TRUE(want->count(*addresses[i])) << name << " " << *addresses[i];
            EXPECT_EQ(errs[i], "") << name;
        }
    }
    EXPECT_EQ(platform::interfaceIPv4s(*names, nullptr), addresses) << "reasons are optional";
}

// ---- Datagrams ------------------------------------------------------------------------------

TEST(WindowsDatagram, ArrivesWithTheExactBytes) {
    int port = 0;
    const SOCKET receiver = loopbackSocket(SOCK_DGRAM, &port);
    const std::string bytes("\xff\xff\x00\x11\x22\x33 magic\n", 15);
    for (const std::string local : {"", "127.0.0.1"}) {
        std::string err;
        const auto sent =
            platform::sendDatagram(local, "127.0.0.1", std::to_string(port), bytes, &err);
        ASSERT_TRUE(sent) << err;
        EXPECT_EQ(*sent, bytes.size());
        char buffer[64];
        sockaddr_in from{};
        int fromLen = sizeof from;
        const int n = recvfrom(receiver, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        ASSERT_EQ(n, static_cast<int>(bytes.size()));
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), bytes);
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), static_cast<u_long>(INADDR_LOOPBACK))
            << "from " << local;
    }
    closesocket(receiver);
}

TEST(WindowsDatagram, FailuresNameTheStep) {
    std::string err;
    EXPECT_FALSE(platform::sendDatagram("not-an-address", "127.0.0.1", "9", "x", &err));
    EXPECT_THAT(err, StartsWith("bind: "));
    EXPECT_GT(err.size(), 6u);
}

// ---- Wake-ups and connections ---------------------------------------------------------------

// A connected pair of TCP sockets on 127.0.0.1.
std::pair<SOCKET, SOCKET> connectedPair() {
    int port = 0;
    const SOCKET listener = loopbackListener(1, &port);
    const SOCKET a = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    EXPECT_EQ(connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const SOCKET b = accept(listener, nullptr, nullptr);
    EXPECT_NE(b, INVALID_SOCKET);
    closesocket(listener);
    return {a, b};
}

// Whether the socket is free of any event selection: switching it to blocking is refused while
// one is in force.
bool eventSelectionCleared(SOCKET s) {
    u_long blocking = 0;
    const bool cleared = ioctlsocket(s, FIONBIO, &blocking) == 0;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return cleared;
}

TEST(WindowsNudge, ANotifyOrAReadySocketEndsTheWait) {
    platform::Nudge nudge;
    nudge.notify();
    nudge.notify();
    EXPECT_FALSE(nudge.wait(kNever)) << "notified before the wait";

    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        nudge.notify();
    });
    EXPECT_FALSE(nudge.wait(kNever)) << "notified during the wait";
    notifier.join();

    auto [a, b] = connectedPair();
    const int handle = static_cast<int>(static_cast<std::intptr_t>(a));
    EXPECT_FALSE(nudge.wait(std::chrono::milliseconds(0), handle)) << "nothing to read yet";
    EXPECT_TRUE(eventSelectionCleared(a));
    EXPECT_TRUE(nudge.wait(kNever, handle, platform::Nudge::Ready::ToWrite));

    nudge.notify();
    EXPECT_FALSE(nudge.wait(kNever, handle)) << "notified, nothing to read";
    ASSERT_EQ(send(b, "x", 1, 0), 1);
    EXPECT_TRUE(nudge.wait(kNever, handle));
    EXPECT_TRUE(nudge.wait(kNever, handle)) << "still unread";
    closesocket(b);
    char c = 0;
    ASSERT_EQ(recv(a, &c, 1, 0), 1);
    EXPECT_TRUE(nudge.wait(kNever, handle)) << "hung up";
    EXPECT_TRUE(nudge.wait(kNever, handle)) << "hung up, seen before";
    EXPECT_TRUE(eventSelectionCleared(a));
    closesocket(a);
}

TEST(WindowsDialTcp, ConnectsWithItsOptions) {
    int port = 0;
    const SOCKET listener = loopbackListener(4, &port);
    platform::Nudge nudge;
    std::string err;
    constexpr int kBuffer = 100000;
    const auto fd = platform::dialTcp(
        "127.0.0.1", std::to_string(port), kBuffer, std::chrono::seconds(10), nudge,
        [] { return false; }, &err);
    ASSERT_TRUE(fd) << err;
    const SOCKET s = toSocket(*fd);

    BOOL noDelay = FALSE;
    int len = sizeof noDelay;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &len), 0);
    EXPECT_TRUE(noDelay) << "small writes are not held back";
    int buffer = 0;
    len = sizeof buffer;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&buffer), &len), 0);
    EXPECT_EQ(buffer, kBuffer);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "not inherited by a started program";
    char c = 0;
    EXPECT_EQ(recv(s, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "non-blocking";
    EXPECT_TRUE(eventSelectionCleared(s));

    const SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    EXPECT_EQ(send(s, "x", 1, 0), 1);
    EXPECT_EQ(recv(accepted, &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
    platform::shutdownSocket(*fd);
    EXPECT_EQ(recv(accepted, &c, 1, 0), 0) << "the peer sees the end";
    closesocket(accepted);
    closesocket(s);
    closesocket(listener);
}

TEST(WindowsDialTcp, AClosedPortSaysConnect) {
    int port = 0;
    const SOCKET bound = loopbackSocket(SOCK_STREAM, &port);  // taken, so nobody listens there
    platform::Nudge nudge;
    std::string err;
    EXPECT_FALSE(platform::dialTcp(
        "127.0.0.1", std::to_string(port), 0, std::chrono::seconds(10), nudge, [] { return false; },
        &err));
    EXPECT_THAT(err, StartsWith("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: "));
    EXPECT_GT(err.size(), std::string("dial tcp 127.0.0.1:: connect: ").size() + 5);
    closesocket(bound);
}

// A listener whose queue of unaccepted connections is full, so that a further connection stays
// pending. Linux, under Wine, drops the connection request then; Windows refuses it, which leaves
// only dialTcp's own way of ending first (a non-blocking connect always starts pending there).
class FullListener {
  public:
    FullListener() {
        listener_ = loopbackListener(1, &port_);
        platform::Nudge nudge;
        std::string err;
        for (int i = 0; i < 2; ++i) {
            const auto fd = platform::dialTcp(
                "127.0.0.1", std::to_string(port_), 0, std::chrono::seconds(10), nudge,
                [] { return false; }, &err);
            EXPECT_TRUE(fd) << err;
            held_[i] = fd.value_or(-1);
        }
    }
    ~FullListener() {
        for (int fd : held_) {
            closesocket(toSocket(fd));
        }
        closesocket(listener_);
    }
    std::string port() const { return std::to_string(port_); }

  private:
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    int held_[2] = {-1, -1};
};

TEST(WindowsDialTcp, ANotifiedCancelEndsAPendingDialAtOnce) {
    const FullListener full;
    platform::Nudge nudge;
    nudge.notify();
    std::string err = "unchanged";
    bool asked = false;
    const auto fd = platform::dialTcp(
        "127.0.0.1", full.port(), 0, kNever, nudge, [&] { return asked = true; }, &err);
    EXPECT_FALSE(fd);
    EXPECT_TRUE(asked);
    EXPECT_EQ(err, "");
}

TEST(WindowsDialTcp, APendingDialEndsAtItsLimit) {
    const FullListener full;
    platform::Nudge nudge;
    std::string err;
    EXPECT_FALSE(platform::dialTcp(
        "127.0.0.1", full.port(), 0, std::chrono::milliseconds(0), nudge, [] { return false; },
        &err));
    EXPECT_EQ(err, "dial tcp 127.0.0.1:" + full.port() + ": i/o timeout");
}

// ---- Trust store ----------------------------------------------------------------------------

TEST(WindowsRootCertificates, AreWholeDerCertificates) {
    const auto roots = platform::systemRootCertificates();
    for (const std::string& der : roots) {
        ASSERT_GE(der.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30) << "a SEQUENCE";
        ASSERT_EQ(static_cast<unsigned char>(der[1]), 0x82) << "of a two-byte length";
        const std::size_t length =
            (static_cast<unsigned char>(der[2]) << 8) | static_cast<unsigned char>(der[3]);
        EXPECT_EQ(length + 4, der.size()) << "nothing before or after it";
    }
}

}  // namespace
