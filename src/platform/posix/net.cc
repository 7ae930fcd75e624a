#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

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
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        NetInterface ni;
        ni.name = a->ifa_name;
        ni.up = (a->ifa_flags & IFF_UP) != 0;
        ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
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

std::optional<std::string> hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
        return std::nullopt;
    }
    return std::string(buf);
}

}  // namespace platform
