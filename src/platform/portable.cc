// The parts of the seam that are the same on every system: naming rules that depend on no
// system call, and what is built on the other calls alone.
#include "platform/portable.h"

#include <cctype>
#include <limits>

#include "platform/platform.h"

namespace platform {

// Gives back a view into the caller's text, so that text must outlive it; all white space gives an
// empty view. The casts matter because isspace is undefined for negative char values.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// An empty result means the machine is not recognised. "armv7l" becomes "arm", "i686" stays as it
// is and "i286" is refused.
std::string kernelArchFromMachine(std::string_view m) {
    if (m == "x86_64" || m == "aarch64" || m == "ia64") {
        return std::string(m);
    }
    if (m.substr(0, 3) == "arm") {
        return "arm";
    }
    // The size test comes first: it keeps the indexing in range and substr(2) from throwing.
    if (m.size() == 4 && m[0] == 'i' && m[1] >= '3' && m[1] <= '9' && m.substr(2) == "86") {
        return std::string(m);
    }
    return "";
}

// Needs exactly 32 hex digits after trimming, else the result is empty.
// "0123456789ABCDEF0123456789ABCDEF" gives "01234567-89ab-cdef-0123-456789abcdef".
std::string hostIdFromMachineId(std::string_view id) {
    id = trimSpace(id);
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

std::optional<std::vector<std::string>> listInterfaceNames(std::string* err) {
    auto list = listInterfaces(err);
    if (!list) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& ni : *list) {
        names.push_back(ni.name);
    }
    return names;
}

// Reports the error the constructor stored; *err is left alone on success.
bool ProcessWatch::ok(std::string* err) const {
    if (!error_.empty()) {
        *err = error_;
    }
    return error_.empty();
}

// Whole files, read through the system's piece-by-piece reader.
std::optional<std::string> readFile(const std::string& path, std::string* err) {
    return readFileUpTo(path, std::numeric_limits<std::size_t>::max(), err);
}

// The pieces gather in a local string, so a failure halfway drops them and no caller sees a
// partial file.
std::optional<std::string> readFileUpTo(const std::string& path, std::size_t maxBytes,
                                        std::string* err, bool* tooLarge) {
    std::string out;
    if (!readFileInPieces(
            path, maxBytes, [&out](std::string_view piece) { out.append(piece); }, err, tooLarge)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace platform
