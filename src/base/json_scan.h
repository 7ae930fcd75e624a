// A quick reader of plain JSON text for the SAX handlers of large state (the schedule file, the
// service's task list): it gives a handler the events nlohmann's parser gives, several times
// faster, for the text these carry (ASCII and UTF-8, the common escapes, integers), and gives up
// on anything else, so the caller hands the same text to nlohmann's parser with a fresh handler.
// It never takes a text that parser would refuse: what it is unsure of, it leaves to it, bad
// syntax included (whose messages are the parser's).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace base {

enum class JsonScan {
    Done,     // the whole text was read and every event given
    Stopped,  // the handler returned false
    Unsure,   // the text has something this reader leaves to nlohmann's parser
};

namespace json_scan_detail {

template <class Sax>
class Scanner {
  public:
    Scanner(std::string_view text, Sax& sax)
        : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

    JsonScan run() {
        JsonScan r = value();
        if (r != JsonScan::Done) {
            return r;
        }
        space();
        return p_ == end_ ? JsonScan::Done : JsonScan::Unsure;
    }

  private:
    static constexpr JsonScan given(bool ok) { return ok ? JsonScan::Done : JsonScan::Stopped; }

    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    JsonScan value() {
        space();
        if (p_ == end_) {
            return JsonScan::Unsure;
        }
        switch (*p_) {
            case '{':
                return object();
            case '[':
                return array();
            case '"': {
                if (!text(&text_)) {
                    return JsonScan::Unsure;
                }
                return given(sax_.string(text_));
            }
            case 't':
                return literal("true") ? given(sax_.boolean(true)) : JsonScan::Unsure;
            case 'f':
                return literal("false") ? given(sax_.boolean(false)) : JsonScan::Unsure;
            case 'n':
                return literal("null") ? given(sax_.null()) : JsonScan::Unsure;
            default:
                return number();
        }
    }

    // Integers of up to 18 digits only: a fraction, an exponent or a longer number is left to
    // the parser, which reads them as it likes (unsigned, float, out of range).
    JsonScan number() {
        const bool negative = *p_ == '-';
        const char* digits = negative ? p_ + 1 : p_;
        const char* q = digits;
        std::uint64_t v = 0;
        while (q != end_ && *q >= '0' && *q <= '9') {
            v = v * 10 + static_cast<std::uint64_t>(*q - '0');
            ++q;
        }
        const auto n = q - digits;
        if (n == 0 || n > 18 || (*digits == '0' && n > 1) ||
            (q != end_ && (*q == '.' || *q == 'e' || *q == 'E'))) {
            return JsonScan::Unsure;
        }
        p_ = q;
        if (negative) {
            return given(sax_.number_integer(-static_cast<std::int64_t>(v)));
        }
        return given(sax_.number_unsigned(v));
    }

    JsonScan object() {
        ++p_;
        if (!sax_.start_object(static_cast<std::size_t>(-1))) {
            return JsonScan::Stopped;
        }
        space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return given(sax_.end_object());
        }
        for (;;) {
            space();
            if (p_ == end_ || *p_ != '"' || !text(&text_)) {
                return JsonScan::Unsure;
            }
            if (!sax_.key(text_)) {
                return JsonScan::Stopped;
            }
            space();
            if (p_ == end_ || *p_ != ':') {
                return JsonScan::Unsure;
            }
            ++p_;
            if (JsonScan r = value(); r != JsonScan::Done) {
                return r;
            }
            space();
            if (p_ != end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                return given(sax_.end_object());
            }
            return JsonScan::Unsure;
        }
    }

    JsonScan array() {
        ++p_;
        if (!sax_.start_array(static_cast<std::size_t>(-1))) {
            return JsonScan::Stopped;
        }
        space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return given(sax_.end_array());
        }
        for (;;) {
            if (JsonScan r = value(); r != JsonScan::Done) {
                return r;
            }
            space();
            if (p_ != end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ != end_ && *p_ == ']') {
                ++p_;
                return given(sax_.end_array());
            }
            return JsonScan::Unsure;
        }
    }

    // The length of the well-formed UTF-8 sequence of two to four bytes at q, or 0.
    std::size_t utf8Length(const char* q) const {
        auto at = [&](std::size_t k) { return static_cast<unsigned char>(q[k]); };
        const std::size_t room = static_cast<std::size_t>(end_ - q);
        const unsigned c = at(0);
        auto tail = [&](std::size_t k) { return k < room && (at(k) & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) {
            return tail(1) ? 2 : 0;
        }
        if (c >= 0xE0 && c <= 0xEF) {
            if (room < 2) {
                return 0;
            }
            const unsigned c1 = at(1);
            const bool second = c == 0xE0   ? (c1 >= 0xA0 && c1 <= 0xBF)
                                : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                            : (c1 & 0xC0) == 0x80;
            return second && tail(2) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (room < 2) {
                return 0;
            }
            const unsigned c1 = at(1);
            const bool second = c == 0xF0   ? (c1 >= 0x90 && c1 <= 0xBF)
                                : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                                            : (c1 & 0xC0) == 0x80;
            return second && tail(2) && tail(3) ? 4 : 0;
        }
        return 0;
    }

    // A string at p_ (its opening quote), unescaped into *out; false where the parser decides.
    bool text(std::string* out) {
        out->clear();
        const char* q = p_ + 1;
        for (;;) {
            const char* run = q;
            while (q != end_) {
                const auto c = static_cast<unsigned char>(*q);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
                    break;
                }
                ++q;
            }
            out->append(run, static_cast<std::size_t>(q - run));
            if (q == end_) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*q);
            if (c == '"') {
                p_ = q + 1;
                return true;
            }
            if (c >= 0x80) {
                const std::size_t n = utf8Length(q);
                if (n == 0) {
                    return false;
                }
                out->append(q, n);
                q += n;
                continue;
            }
            if (c < 0x20 || end_ - q < 2) {
                return false;
            }
            const char e = q[1];
            const char* plain = std::strchr("\"\\/bfnrt", e);
            if (e != '\0' && plain != nullptr) {
                static constexpr char kMeaning[] = "\"\\/\b\f\n\r\t";
                out->push_back(kMeaning[plain - "\"\\/bfnrt"]);
                q += 2;
                continue;
            }
            if (e != 'u' || end_ - q < 6) {
                return false;
            }
            unsigned code = 0;
            for (int k = 2; k < 6; ++k) {
                const char h = q[k];
                const unsigned d = h >= '0' && h <= '9'   ? static_cast<unsigned>(h - '0')
                                   : h >= 'a' && h <= 'f' ? static_cast<unsigned>(h - 'a' + 10)
                                   : h >= 'A' && h <= 'F' ? static_cast<unsigned>(h - 'A' + 10)
                                                          : 16u;
                if (d == 16) {
                    return false;
                }
                code = code * 16 + d;
            }
            if (code >= 0xD800 && code <= 0xDFFF) {
                return false;  // surrogate pairs are the parser's
            }
            if (code < 0x80) {
                out->push_back(static_cast<char>(code));
            } else if (code < 0x800) {
                out->push_back(static_cast<char>(0xC0 | (code >> 6)));
                out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else {
                out->push_back(static_cast<char>(0xE0 | (code >> 12)));
                out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
            }
            q += 6;
        }
    }

    const char* p_;
    const char* const end_;
    Sax& sax_;
    std::string text_;  // reused: a handler may take its contents
};

}  // namespace json_scan_detail

// Gives `sax` the events of `text` (nlohmann's SAX interface: null, boolean, number_integer,
// number_unsigned, string, key, start_object, end_object, start_array, end_array) as long as the
// text is plain; see JsonScan for what the outcome says. After Unsure the handler has seen a
// part of the text only: the caller starts again with a fresh one.
template <class Sax>
JsonScan scanPlainJson(std::string_view text, Sax& sax) {
    return json_scan_detail::Scanner<Sax>(text, sax).run();
}

// Gives `sax` all of `text`'s events: the quick scan's where the text is plain, else, after
// `sax.restart()`, those of nlohmann's parser for `Doc` (nlohmann::json or ordered_json).
template <class Doc, class Sax>
void readJsonEvents(std::string_view text, Sax& sax) {
    if (scanPlainJson(text, sax) == JsonScan::Unsure) {
        sax.restart();
        Doc::sax_parse(text, &sax);
    }
}

}  // namespace base
