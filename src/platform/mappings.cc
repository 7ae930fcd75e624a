// Naming rules that depend on no system call, shared by every system's host facts.
#include <cctype>

#include "platform/platform.h"

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::string kernelArchFromMachine(std::string_view m) {
    if (m == "x86_64" || m == "aarch64" || m == "ia64") {
        return std::string(m);
    }
    if (m.substr(0, 3) == "arm") {
        return "arm";
    }
    if (m.size() == 4 && m[0] == 'i' && m[1] >= '3' && m[1] <= '9' && m.substr(2) == "86") {
        return std::string(m);
    }
    return "";
}

std::string hostIDFromMachineID(std::string_view id) {
    id = trim(id);
    if (id.size() != 32) {
        return "";
    }
    std::string hex;
    for (char c : id) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return "";
        }
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace platform
