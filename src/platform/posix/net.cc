/*
 * Lists network interfaces and their IPv4 addresses, sends single datagrams and opens TCP
 * connections whose waiting can be broken off. interfaceIPv4s fetches the address list once and
 * answers every name from it, asking the kernel again only to explain a missing address. dialTcp
 * does its waiting through a Nudge, a pipe polled beside the socket, so that a notify from
 * elsewhere makes it ask at once whether it was cancelled.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "platform/platform.h"

namespace platform {

std::optional<std::vector<NetInterface>> listInterfaces(std::string* err) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        *err = std::string("route ip+net: ") + std::strerror(errno);
        return std::nullopt;
    }
    // The link-layer entries carry the flags and hardware address; order them by interface index,
    // which is the order the kernel lists interfaces in.
    std::map<int, NetInterface> byIndex;
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface also has entries for its IP addresses, and some entries have no address at
        // all; only the AF_PACKET one can be read as a sockaddr_ll.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        NetInterface ni;
        ni.name = a->ifa_name;
        ni.up = (a->ifa_flags & IFF_UP) != 0;
        ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        // The length comes from the entry, so an interface without a hardware address gets an
        // empty one.
        ni.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        byIndex.emplace(ll->sll_ifindex, std::move(ni));
    }
    ::freeifaddrs(list);
    std::vector<NetInterface> out;
    for (auto& [index, ni] : byIndex) {
        out.push_back(std::move(ni));
    }
    return out;
}

namespace {

// Every configured IPv4 address with the label it carries (the interface's name, or an alias
// such as "eth0:1"), in the kernel's order. One ioctl: getifaddrs dumps every link and address
// over netlink, which costs several times as much, and this runs before a wake's first packet.
std::optional<std::vector<struct ifreq>> listIPv4Addresses(int fd, std::string* err) {
    // Starts with room for 16 entries and doubles while the answer fills the buffer. With 5
    // addresses the first call uses 5 and the list shrinks to that; exactly 16 cannot be told from
    // a cut list, so it asks again with 32.
    std::vector<struct ifreq> entries(16);
    for (;;) {
        struct ifconf conf {};
        conf.ifc_len = static_cast<int>(entries.size() * sizeof(struct ifreq));
        conf.ifc_req = entries.data();
        if (::ioctl(fd, SIOCGIFCONF, &conf) != 0) {
            *err = std::string("route ip+net: ") + std::strerror(errno);
            return std::nullopt;
        }
        const auto used = static_cast<std::size_t>(conf.ifc_len) / sizeof(struct ifreq);
        // A full buffer may have cut the list short.
        if (used < entries.size()) {
            entries.resize(used);
            return entries;
        }
        entries.resize(entries.size() * 2);
    }
}

// The first usable address labelled `name`; *listed tells whether the name has any address.
std::optional<std::string> firstUsableIPv4(const std::vector<struct ifreq>& addresses,
                                           const std::string& name, bool* listed) {
    for (const struct ifreq& entry : addresses) {
        // The length is bounded because a label that fills the whole field need not end in a zero
        // byte.
        if (name != std::string_view(entry.ifr_name, ::strnlen(entry.ifr_name, IFNAMSIZ))) {
            continue;
        }
        *listed = true;
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&entry.ifr_addr);
        if (entry.ifr_addr.sa_family != AF_INET || (ntohl(in->sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        char buf[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return buf;
    }
    return std::nullopt;
}

// Whether an interface of that name exists. Without an IPv4 address it is not in the address
// list at all; an alias ("eth0:1") exists only through its address, and the kernel would
// answer for eth0.
bool interfaceExists(int fd, const std::string& name) {
    // A name must leave room for the closing zero byte, which the zeroed request supplies after
    // the copy.
    if (name.size() >= IFNAMSIZ || name.find(':') != std::string::npos) {
        return false;
    }
    struct ifreq req {};
    std::memcpy(req.ifr_name, name.data(), name.size());
    return ::ioctl(fd, SIOCGIFINDEX, &req) == 0;
}

}  // namespace

// The result, and *errs when given, line up with `names` by index. A name with an address has an
// empty reason; if the socket or the list fails, every name gets that same reason.
std::vector<std::optional<std::string>> interfaceIPv4s(const std::vector<std::string>& names,
                                                       std::vector<std::string>* errs) {
    std::vector<std::optional<std::string>> out(names.size());
    std::vector<std::string> reasons(names.size());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string listErr;
    std::optional<std::vector<struct ifreq>> addresses;
    if (fd < 0) {
        listErr = std::string("route ip+net: ") + std::strerror(errno);
    } else {
        addresses = listIPv4Addresses(fd, &listErr);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!addresses) {
            reasons[i] = listErr;
            continue;
        }
        bool listed = false;
        out[i] = firstUsableIPv4(*addresses, names[i], &listed);
        // A reason can cost one more question to the kernel: only when it is wanted.
        if (!out[i] && errs != nullptr) {
            // An address that was listed but not usable already proves the interface exists, so
            // the extra ioctl is skipped then.
            reasons[i] = listed || interfaceExists(fd, names[i])
                             ? "网卡 " + names[i] + " 上没有可用的 IPv4 地址"
                             : "route ip+net: no such network interface";
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (errs != nullptr) {
        *errs = std::move(reasons);
    }
    return out;
}

// A given local address fixes the source of the datagram and limits the lookup to IPv4, because a
// socket of another family could not be bound to it. Only the first address found is used.
std::optional<std::size_t> sendDatagram(const std::string& localIPv4, const std::string& host,
                                        const std::string& port, std::string_view bytes,
                                        std::string* err) {
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = localIPv4.empty() ? AF_UNSPEC : AF_INET;
    struct addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        *err = "lookup " + host + ": " + ::gai_strerror(rc);
        return std::nullopt;
    }
    std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // The message is built before close, which could change errno.
    auto fail = [&](const char* op) {
        *err = std::string(op) + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    };
    int on = 1;
    // Without this option Linux refuses a broadcast destination with EACCES.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return fail("setsockopt");
    }
    if (!localIPv4.empty()) {
        struct sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localIPv4.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
            return fail("bind");
        }
    }
    // On a datagram socket this sends nothing; it only sets the peer that send uses.
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        return fail("connect");
    }
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
    if (n < 0) {
        return fail("write");
    }
    ::close(fd);
    return static_cast<std::size_t>(n);
}

std::vector<std::string> systemRootCertificates() {
    return {};
}

std::optional<std::string> hostName() {
    // The last byte stays zero, so the text ends even if gethostname cut the name without
    // terminating it.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
        return std::nullopt;
    }
    return std::string(buf);
}

// Both ends are non-blocking: notify must not hang on a full pipe, and the draining read in wait
// must stop once the pipe is empty.
Nudge::Nudge() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;  // no nudges then: every wait lasts until its socket or limit
    }
}

Nudge::~Nudge() {
    for (int fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void Nudge::notify() {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);  // a full pipe is notified already
}

// True means the socket is ready or has failed; false covers a nudge, the limit and a signal
// alike, so callers check their own state and wait again. A notify sent before the wait is not
// lost, as its byte makes poll return at once.
bool Nudge::wait(std::chrono::milliseconds limit, int socket, Ready ready) {
    const short events = ready == Ready::ToRead ? POLLIN : POLLOUT;
    struct pollfd fds[2] = {{socket, events, 0}, {fds_[0], POLLIN, 0}};
    // A negative limit becomes 0, because poll would take a negative number as waiting forever.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT_MAX);
    ::poll(fds, 2, static_cast<int>(ms));
    char drain[64];
    // Empties the pipe, so several notifies end one wait rather than one each.
    while (::read(fds_[0], drain, sizeof drain) > 0) {
    }
    return (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
}

// Tries each address in turn and returns the first connected socket, which the caller then owns
// and which is still non-blocking. A cancelled dial returns nothing with *err empty, which sets it
// apart from a failure.
std::optional<int> dialTcp(const std::string& host, const std::string& port,
                           std::size_t receiveBuffer, std::chrono::milliseconds limit, Nudge& nudge,
                           const std::function<bool()>& cancelled, std::string* err) {
    // An IPv6 host is bracketed to keep its colons apart from the port: "::1" and "80" give
    // "[::1]:80".
    const std::string address =
        host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *err = "dial tcp " + address + ": lookup " + host + ": " + ::gai_strerror(rc);
        return std::nullopt;
    }
    std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    // One deadline covers all the addresses together, and it starts after the name lookup.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string failure = "connect: no address";
    for (struct addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                ai->ai_protocol);
        if (fd < 0) {
            failure = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        const int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        // Set before connect, because TCP agrees on its window scaling during the handshake.
        if (receiveBuffer > 0) {
            const int bytes = static_cast<int>(std::min<std::size_t>(receiveBuffer, INT_MAX));
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        int code = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
        // A nudge without cancellation leaves code at EINPROGRESS, so the loop goes round with the
        // time that is left.
        while (code == EINPROGRESS) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                code = ETIMEDOUT;
                break;
            }
            const bool ready =
                nudge.wait(left + std::chrono::milliseconds(1), fd, Nudge::Ready::ToWrite);
            if (cancelled()) {
                ::close(fd);
                err->clear();
                return std::nullopt;
            }
            // Ready to write says only that the attempt is over; SO_ERROR tells how, with 0 for
            // connected.
            if (ready) {
                socklen_t len = sizeof code;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len);
            }
        }
        if (code == 0) {
            return fd;
        }
        ::close(fd);
        failure =
            code == ETIMEDOUT ? "i/o timeout" : std::string("connect: ") + std::strerror(code);
        // The deadline is shared, so once it has passed there is no time for further addresses.
        if (code == ETIMEDOUT) {
            break;
        }
    }
    *err = "dial tcp " + address + ": " + failure;
    return std::nullopt;
}

// Ends both directions, which wakes a thread blocked on the socket, but keeps the descriptor open;
// it must still be closed.
void shutdownSocket(int handle) {
    ::shutdown(handle, SHUT_RDWR);
}

}  // namespace platform
