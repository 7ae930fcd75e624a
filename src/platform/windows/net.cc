// Interfaces, datagrams, TCP connections and the system's trusted roots through Winsock, the IP
// helper and the certificate store. Sockets cross the seam as int: a SOCKET is a kernel handle,
// and those are 32-bit significant on every Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace platform {
namespace {

SOCKET toSocket(int handle) {
    return static_cast<SOCKET>(static_cast<std::intptr_t>(handle));
}

int fromSocket(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<std::intptr_t>(s));
}

// Winsock is started once, at the first use, and stays up until the process ends.
bool winsockStarted() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string lastSocketError() {
    return win::systemMessage(static_cast<DWORD>(WSAGetLastError()));
}

struct AddrInfoFree {
    void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};
using AddrInfoList = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

// getaddrinfo's answer, or its error code (a Winsock error, with a system message).
AddrInfoList lookUp(const std::string& host, const std::string& port, int family, int type,
                    int* code) {
    winsockStarted();
    const auto wideHost = win::widen(host);
    const auto widePort = win::widen(port);
    if (!wideHost || !widePort) {
        *code = WSAHOST_NOT_FOUND;
        return nullptr;
    }
    ADDRINFOW hints{};
    hints.ai_family = family;
    hints.ai_socktype = type;
    ADDRINFOW* found = nullptr;
    *code = GetAddrInfoW(wideHost->c_str(), widePort->c_str(), &hints, &found);
    return AddrInfoList(*code == 0 ? found : nullptr);
}

// Not inherited by any process this one starts; overlapped, as Winsock's own sockets are.
SOCKET newSocket(int family, int type, int protocol) {
    winsockStarted();
    return WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// The adapters with what `flags` leaves in, in the system's order. The list may grow between
// the size query and the read: ask again then.
std::unique_ptr<char[]> listAdapters(ULONG flags, std::string* err) {
    ULONG bytes = 16 * 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto buffer = std::make_unique<char[]>(bytes);
        const ULONG rc =
            GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &bytes);
        if (rc == ERROR_SUCCESS) {
            return buffer;
        }
        if (rc == ERROR_NO_DATA) {
            return std::make_unique<char[]>(sizeof(IP_ADAPTER_ADDRESSES));  // zeroed: no adapter
        }
        if (rc != ERROR_BUFFER_OVERFLOW) {
            *err = "route ip+net: " + win::systemMessage(rc);
            return nullptr;
        }
    }
    *err = "route ip+net: " + win::systemMessage(ERROR_BUFFER_OVERFLOW);
    return nullptr;
}

// The first adapter of a list; null for an empty one (ERROR_NO_DATA's zeroed record).
const IP_ADAPTER_ADDRESSES* firstAdapter(const std::unique_ptr<char[]>& list) {
    const auto* first = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.get());
    return first->Length == 0 ? nullptr : first;
}

constexpr ULONG kSkipAllAddresses = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
                                    GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
constexpr ULONG kUnicastOnly =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

// The name users see in the system's settings and pass with -i.
std::string adapterName(const IP_ADAPTER_ADDRESSES& adapter) {
    return adapter.FriendlyName != nullptr ? win::narrow(adapter.FriendlyName) : "";
}

std::optional<std::string> firstUsableIPv4(const IP_ADAPTER_ADDRESSES& adapter) {
    for (const auto* a = adapter.FirstUnicastAddress; a != nullptr; a = a->Next) {
        const SOCKADDR* sa = a->Address.lpSockaddr;
        if (sa == nullptr || sa->sa_family != AF_INET) {
            continue;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<NetInterface>> listInterfaces(std::string* err) {
    const auto list = listAdapters(kSkipAllAddresses, err);
    if (!list) {
        return std::nullopt;
    }
    std::vector<NetInterface> out;
    for (const auto* a = firstAdapter(list); a != nullptr; a = a->Next) {
        NetInterface ni;
        ni.name = adapterName(*a);
        ni.up = a->OperStatus == IfOperStatusUp;
        ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        const ULONG length = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
        ni.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + length);
        out.push_back(std::move(ni));
    }
    return out;
}

std::vector<std::optional<std::string>> interfaceIPv4s(const std::vector<std::string>& names,
                                                       std::vector<std::string>* errs) {
    std::vector<std::optional<std::string>> out(names.size());
    std::vector<std::string> reasons(names.size());
    std::string listErr;
    const auto list = listAdapters(kUnicastOnly, &listErr);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!list) {
            reasons[i] = listErr;
            continue;
        }
        const IP_ADAPTER_ADDRESSES* adapter = firstAdapter(list);
        while (adapter != nullptr && adapterName(*adapter) != names[i]) {
            adapter = adapter->Next;
        }
        if (adapter == nullptr) {
            reasons[i] = "route ip+net: no such network interface";
            continue;
        }
        out[i] = firstUsableIPv4(*adapter);
        if (!out[i]) {
            reasons[i] = "网卡 " + names[i] + " 上没有可用的 IPv4 地址";
        }
    }
    if (errs != nullptr) {
        *errs = std::move(reasons);
    }
    return out;
}

std::optional<std::size_t> sendDatagram(const std::string& localIPv4, const std::string& host,
                                        const std::string& port, std::string_view bytes,
                                        std::string* err) {
    int code = 0;
    const AddrInfoList found =
        lookUp(host, port, localIPv4.empty() ? AF_UNSPEC : AF_INET, SOCK_DGRAM, &code);
    if (!found) {
        *err = "lookup " + host + ": " + win::systemMessage(static_cast<DWORD>(code));
        return std::nullopt;
    }
    const SOCKET s = newSocket(found->ai_family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        *err = "socket: " + lastSocketError();
        return std::nullopt;
    }
    auto fail = [&](const char* op) {
        *err = std::string(op) + ": " + lastSocketError();
        closesocket(s);
        return std::nullopt;
    };
    const BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) !=
        0) {
        return fail("setsockopt");
    }
    if (!localIPv4.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, localIPv4.c_str(), &local.sin_addr) != 1) {
            WSASetLastError(WSAEADDRNOTAVAIL);
            return fail("bind");
        }
        if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            return fail("bind");
        }
    }
    if (connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        return fail("connect");
    }
    const int n = send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n == SOCKET_ERROR) {
        return fail("write");
    }
    closesocket(s);
    return static_cast<std::size_t>(n);
}

std::vector<std::string> systemRootCertificates() {
    std::vector<std::string> out;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        return out;
    }
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store, cert)) {
        out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    return out;
}

std::optional<std::string> hostName() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
        return win::narrow(std::wstring_view(name, size));
    }
    char narrowName[256] = {};
    if (!winsockStarted() || gethostname(narrowName, sizeof narrowName - 1) != 0) {
        return std::nullopt;
    }
    return std::string(narrowName);
}

namespace {

// -1 when the event cannot be made: no nudges then, every wait lasts until its socket or limit.
int newEvent() {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event != nullptr ? win::handleToInt(event) : -1;
}

HANDLE handleOf(int h) {
    return h != -1 ? win::intToHandle(h) : nullptr;
}

}  // namespace

// fds_[0]: an auto-reset event, set while notified. fds_[1]: the event a waited-on socket
// signals, kept for every wait.
Nudge::Nudge() {
    fds_[0] = newEvent();
    fds_[1] = newEvent();
}

Nudge::~Nudge() {
    for (int h : fds_) {
        if (h != -1) {
            CloseHandle(handleOf(h));
        }
    }
}

void Nudge::notify() {
    if (fds_[0] != -1) {
        SetEvent(handleOf(fds_[0]));
    }
}

namespace {

// Blocks until one of the handles (null ones left out) is set or the limit has passed.
void waitForAny(std::initializer_list<HANDLE> handles, std::chrono::milliseconds limit) {
    const auto millis = static_cast<DWORD>(
        std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1));
    HANDLE set[2];
    DWORD count = 0;
    for (HANDLE h : handles) {
        if (h != nullptr && count < std::size(set)) {
            set[count++] = h;
        }
    }
    if (count == 0) {
        Sleep(millis);
        return;
    }
    WaitForMultipleObjects(count, set, FALSE, millis);
}

// What is already so when the socket is tied to the event. Windows records a pending read, a
// possible write or an end at that moment; Wine signals only what happens afterwards, so data
// left unread, room to write or an end already seen once would go unnoticed there.
bool alreadyReady(SOCKET s, Nudge::Ready ready) {
    fd_set seen;
    fd_set failed;
    FD_ZERO(&seen);
    FD_ZERO(&failed);
    FD_SET(s, &seen);
    FD_SET(s, &failed);
    timeval now{};
    const bool toRead = ready == Nudge::Ready::ToRead;
    return select(0, toRead ? &seen : nullptr, toRead ? nullptr : &seen, &failed, &now) != 0;
}

// Unties the socket from the event, leaving it non-blocking; true when one of `events` happened
// while it was tied.
bool unwatch(SOCKET s, HANDLE network, long events) {
    WSANETWORKEVENTS happened{};
    const bool seen =
        WSAEnumNetworkEvents(s, network, &happened) == 0 && (happened.lNetworkEvents & events) != 0;
    WSAEventSelect(s, nullptr, 0);
    return seen;
}

}  // namespace

bool Nudge::wait(std::chrono::milliseconds limit, int socket, Ready ready) {
    const HANDLE notified = handleOf(fds_[0]);
    const HANDLE network = handleOf(fds_[1]);
    bool isReady = false;
    if (socket == -1) {
        waitForAny({notified}, limit);
    } else {
        const SOCKET s = toSocket(socket);
        const long events =
            ready == Ready::ToRead ? FD_READ | FD_CLOSE : FD_WRITE | FD_CONNECT | FD_CLOSE;
        // Tying the socket to the event makes it non-blocking, which the seam's sockets are. One
        // that cannot be watched counts as failed: the caller's next call on it says why.
        if (network == nullptr || WSAEventSelect(s, network, events) != 0) {
            isReady = true;
        } else {
            isReady = alreadyReady(s, ready);
            if (!isReady) {
                waitForAny({notified, network}, limit);
            }
            isReady = unwatch(s, network, events) || isReady;
        }
    }
    if (notified != nullptr) {
        ResetEvent(notified);
    }
    return isReady;
}

std::optional<int> dialTcp(const std::string& host, const std::string& port,
                           std::size_t receiveBuffer, std::chrono::milliseconds limit, Nudge& nudge,
                           const std::function<bool()>& cancelled, std::string* err) {
    const std::string address =
        host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    int lookupCode = 0;
    const AddrInfoList found = lookUp(host, port, AF_UNSPEC, SOCK_STREAM, &lookupCode);
    if (!found) {
        *err = "dial tcp " + address + ": lookup " + host + ": " +
               win::systemMessage(static_cast<DWORD>(lookupCode));
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string failure = "connect: no address";
    for (const ADDRINFOW* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
        const SOCKET s = newSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) {
            failure = "socket: " + lastSocketError();
            continue;
        }
        u_long nonBlocking = 1;
        const BOOL noDelay = TRUE;
        if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
            failure = "socket: " + lastSocketError();
            closesocket(s);
            continue;
        }
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                   sizeof noDelay);
        if (receiveBuffer > 0) {
            const int bytes = static_cast<int>(std::min<std::size_t>(receiveBuffer, INT_MAX));
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                       sizeof bytes);
        }
        int code =
            connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 ? 0 : WSAGetLastError();
        while (code == WSAEWOULDBLOCK) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                code = WSAETIMEDOUT;
                break;
            }
            const bool ready = nudge.wait(left + std::chrono::milliseconds(1), fromSocket(s),
                                          Nudge::Ready::ToWrite);
            if (cancelled()) {
                closesocket(s);
                err->clear();
                return std::nullopt;
            }
            if (ready) {
                int len = sizeof code;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len);
            }
        }
        if (code == 0) {
            return fromSocket(s);
        }
        closesocket(s);
        failure = code == WSAETIMEDOUT ? "i/o timeout"
                                       : "connect: " + win::systemMessage(static_cast<DWORD>(code));
        if (code == WSAETIMEDOUT) {
            break;
        }
    }
    *err = "dial tcp " + address + ": " + failure;
    return std::nullopt;
}

void shutdownSocket(int handle) {
    shutdown(toSocket(handle), SD_BOTH);
}

}  // namespace platform
