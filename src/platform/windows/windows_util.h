// Shared inside the Windows platform code only: text at the seam (UTF-8 above it, UTF-16 for the
// system), the system's error messages, and handles kept in the seam's int fields.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::win {

// UTF-8 to UTF-16; nullopt for text that is not UTF-8 or holds a NUL (no system path can).
inline std::optional<std::wstring> widen(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::wstring();
    }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
    return out;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return std::string();
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return std::string();
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The system's text for an error code, in English where the system has it, without the final
// line break: "The system cannot find the file specified."
inline std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0) {
        n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                           nullptr);
    }
    std::string text;
    if (n > 0 && buffer != nullptr) {
        text = narrow(std::wstring_view(buffer, n));
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(code) : text;
}

// Kernel handles are 32-bit significant on every Windows (so 32- and 64-bit processes can share
// them), which lets the seam's int fields carry them; -1 stays INVALID_HANDLE_VALUE.
inline int handleToInt(HANDLE h) {
    return static_cast<int>(HandleToLong(h));
}
inline HANDLE intToHandle(int h) {
    return LongToHandle(h);
}

}  // namespace platform::win
