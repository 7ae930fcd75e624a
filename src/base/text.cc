#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/base.h"

namespace base {
namespace {

std::string_view signPrefix(std::string_view text, std::string_view* rest) {
    std::string_view sign;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text.substr(0, 1);
        text.remove_prefix(1);
    }
    *rest = text;
    return sign;
}

}  // namespace

std::string asciiLower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string capText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;  // not inside a character
    }
    return std::string(text.substr(0, end)) + "…";
}

std::string loggable(std::string_view text) {
    constexpr std::size_t kMaxLogged = 200;
    std::string out;
    for (char ch : text.substr(0, kMaxLogged * 4)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
    return capText(out, kMaxLogged);
}

std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string goDuration(std::chrono::seconds d) {
    long long s = d.count();
    if (s < 60) {
        return std::to_string(s) + "s";
    }
    if (s < 3600) {
        return fmt::format("{}m{}s", s / 60, s % 60);
    }
    return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

Result<std::int64_t> parseInt64(std::string_view text) {
    std::string_view digits;
    const std::string_view sign = signPrefix(text, &digits);
    // Digits must follow the one sign: from_chars would take a second "-" itself.
    const bool decimal = !digits.empty() && std::isdigit(static_cast<unsigned char>(digits[0]));
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!decimal || ec != std::errc() || end == digits.data()) {
        return Result<std::int64_t>::failure(Error(fmt::format("not an integer: \"{}\"", text)));
    }
    return {sign == "-" ? -value : value, {}};
}

Result<double> parseFloat64(std::string_view text) {
    std::string_view digits;
    const std::string_view sign = signPrefix(text, &digits);
    // Only the decimal forms: from_chars would also take "inf" and "nan".
    const bool decimal = !digits.empty() && (std::isdigit(static_cast<unsigned char>(digits[0])) ||
                                             (digits[0] == '.' && digits.size() > 1 &&
                                              std::isdigit(static_cast<unsigned char>(digits[1]))));
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!decimal || ec != std::errc() || end == digits.data()) {
        return Result<double>::failure(Error(fmt::format("not a number: \"{}\"", text)));
    }
    return {sign == "-" ? -value : value, {}};
}

std::optional<int> atoiStrict(std::string_view text) {
    text = trimSpace(text);
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) {
            return std::nullopt;  // no field read so needs more; refusing keeps the sum in range
        }
    }
    return static_cast<int>(value);
}

}  // namespace base
