// The once-only ledger's file: a header line, then one checksummed record a line.
#include <charconv>

#include <fmt/format.h>

#include "gateway/once_ledger.h"

namespace gateway {

namespace {

// The first line of a ledger in its log form; a file without it is of the earlier form.
constexpr std::string_view kLedgerHeader = "wol-used-credentials 2\n";

// FNV-1a over the record's text: enough to tell a record torn or damaged on the disk.
std::uint32_t recordChecksum(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (const char c : text) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return h;
}

void appendRecord(std::string& out, std::int64_t atMillis, std::string_view key) {
    const std::size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{} {}", atMillis, key);
    const std::uint32_t sum = recordChecksum(std::string_view(out).substr(start));
    fmt::format_to(std::back_inserter(out), " {:08x}\n", sum);
}

std::size_t recordBytes(std::int64_t atMillis, std::string_view key) {
    return fmt::formatted_size("{}", atMillis) + 1 + key.size() + 10;
}

// "<unix ms> <key>", the moment's digits running up to the first blank.
bool splitRecord(std::string_view line, std::int64_t* at, std::string_view* key) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size()) {
        return false;
    }
    if (std::from_chars(line.data(), line.data() + space, *at).ptr != line.data() + space) {
        return false;
    }
    *key = line.substr(space + 1);
    return true;
}

// A record of the log form without its line break: "<unix ms> <key> <8 hex digits>".
bool parseCheckedRecord(std::string_view line, std::int64_t* at, std::string_view* key) {
    if (line.size() < 10 || line[line.size() - 9] != ' ') {
        return false;
    }
    const std::string_view body = line.substr(0, line.size() - 9);
    std::uint32_t sum = 0;
    const char* digits = line.data() + line.size() - 8;
    const auto read = std::from_chars(digits, line.data() + line.size(), sum, 16);
    if (read.ptr != line.data() + line.size() || sum != recordChecksum(body)) {
        return false;
    }
    return splitRecord(body, at, key);
}

}  // namespace

OnceLedger::OnceLedger(std::string file, const base::Clock& clock, platform::FileOps& ops,
                       std::size_t maxFileBytes)
    : file_(std::move(file)), clock_(clock), ops_(ops), maxFileBytes_(maxFileBytes) {
    load();
}

OnceLedger::~OnceLedger() {
    stop();
}

void OnceLedger::load() {
    std::string err;
    bool tooLarge = false;
    const auto text = platform::readFileUpTo(file_, maxFileBytes_, &err, &tooLarge);
    if (!text) {
        if (tooLarge) {
            base::logLine("[MQTT] 已用凭证记录无法读取（已忽略）: " + err);
        }
        return;
    }
    const bool logForm = std::string_view(*text).starts_with(kLedgerHeader);
    std::size_t start = logForm ? kLedgerHeader.size() : 0;
    std::size_t damaged = 0;
    std::size_t leftOut = 0;
    base::MutexLock lock(mu_);
    const std::int64_t oldest =
        clock_.unixMillis() - static_cast<std::int64_t>(kCommandWindowMillis);
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        // In the log form only a whole line is a record: the last write may have been torn.
        const bool whole = end != std::string::npos;
        end = whole ? end : text->size();
        const std::string_view line(text->data() + start, end - start);
        start = end + 1;
        std::int64_t at = 0;
        std::string_view key;
        const bool read =
            logForm ? whole && parseCheckedRecord(line, &at, &key) : splitRecord(line, &at, &key);
        if (!read) {
            damaged += logForm ? 1 : 0;
            continue;
        }
        if (at < oldest || used_.contains(key)) {
            continue;
        }
        // Only a file of the earlier form, which had no such bound, can hold more.
        if (freshBytes_ + recordBytes(at, key) > freshLimit()) {
            ++leftOut;
            continue;
        }
        addLocked(std::string(key), at);
    }
    if (damaged > 0) {
        base::logLine(fmt::format("[MQTT] 已用凭证记录中 {} 条残缺记录已忽略", damaged));
    }
    if (leftOut > 0) {
        base::logLine(fmt::format("[MQTT] 已用凭证记录超出上限，{} 条未载入", leftOut));
    }
    // Compacted before anything else is written: the records go on in the log form, after
    // the last whole one, and without those left behind.
    queueFlushLocked();
}

void OnceLedger::addLocked(const std::string& key, std::int64_t atMillis) {
    const auto [it, added] = used_.emplace(key, atMillis);
    byTime_.emplace(atMillis, std::string_view(it->first));
    freshBytes_ += recordBytes(atMillis, key);
}

void OnceLedger::forgetStaleLocked(std::int64_t nowMillis) {
    // What could no longer pass the time check. A moment ahead of the clock stays: a clock set
    // back would let its command pass again once it caught up.
    const std::int64_t oldest = nowMillis - static_cast<std::int64_t>(kCommandWindowMillis);
    while (!byTime_.empty() && byTime_.begin()->first < oldest) {
        const auto [at, key] = *byTime_.begin();
        freshBytes_ -= recordBytes(at, key);
        const auto it = used_.find(key);
        byTime_.erase(byTime_.begin());
        used_.erase(it);
    }
}

OnceLedger::Claim OnceLedger::note(const std::string& key, std::int64_t atMillis,
                                   std::function<void()> onDisk, std::uint64_t* seq) {
    if (key.empty() || key.find('\n') != std::string::npos) {
        throw base::Fault("a once-only key must be one line of text");
    }
    {
        base::MutexLock lock(mu_);
        forgetStaleLocked(clock_.unixMillis());
        if (used_.contains(key)) {
            return Claim::Repeated;
        }
        if (freshBytes_ + recordBytes(atMillis, key) > freshLimit()) {
            return Claim::Full;
        }
        addLocked(key, atMillis);
        appendRecord(batch_, atMillis, key);
        batchDone_.push_back(std::move(onDisk));
        *seq = ++claimed_;
        queueFlushLocked();
    }
    return Claim::Fresh;
}

void OnceLedger::queueFlushLocked() {
    // A write already queued takes along what was added since.
    if (!std::exchange(flushQueued_, true)) {
        writer_.post([this] { flush(); });
    }
}

void OnceLedger::afterClaims(std::function<void()> then) {
    {
        base::MutexLock lock(mu_);
        if (stopped_) {
            return;
        }
        if (writing_ || !batchDone_.empty()) {
            batchDone_.push_back(std::move(then));
            queueFlushLocked();
            return;
        }
    }
    then();
}

OnceLedger::Claim OnceLedger::claim(const std::string& key, std::int64_t atMillis,
                                    std::function<void()> onDisk) {
    std::uint64_t seq = 0;
    return note(key, atMillis, std::move(onDisk), &seq);
}

OnceLedger::Claim OnceLedger::claimDurably(const std::string& key, std::int64_t atMillis) {
    std::uint64_t seq = 0;
    const Claim c = note(key, atMillis, nullptr, &seq);
    if (c == Claim::Fresh) {
        base::MutexLock lock(mu_);
        written_.wait(mu_.native(), [&]() REQUIRES(mu_) { return stopped_ || onDisk_ >= seq; });
    }
    return c;
}

std::string OnceLedger::snapshotLocked() {
    std::string text;
    text.reserve(kLedgerHeader.size() + freshBytes_);
    text += kLedgerHeader;
    for (const auto& [at, key] : byTime_) {
        appendRecord(text, at, key);
    }
    return text;
}

void OnceLedger::flush() {
    std::string text;
    std::vector<std::function<void()>> done;
    std::uint64_t upTo = 0;
    bool compacting = false;
    // Cleared also when a claimant's work fails with a fault.
    base::AtScopeExit written([this] {
        base::MutexLock lock(mu_);
        writing_ = false;
    });
    {
        base::MutexLock lock(mu_);
        flushQueued_ = false;
        writing_ = true;
        text.swap(batch_);
        done.swap(batchDone_);
        upTo = claimed_;
        forgetStaleLocked(clock_.unixMillis());
        // Every fresh record is in the file or in this batch; the rest of the file is stale.
        const std::size_t held = out_ ? fileBytes_ - kLedgerHeader.size() + text.size() : 0;
        const std::size_t stale = held - std::min(held, freshBytes_);
        compacting = !out_ || fileBytes_ + text.size() > maxFileBytes_ ||
                     (stale > 0 && stale >= freshBytes_);
        if (compacting) {
            text = snapshotLocked();
        }
    }
    if (compacting) {
        rewrite(text);
    } else if (!text.empty()) {
        append(text);
    }
    {
        base::MutexLock lock(mu_);
        onDisk_ = upTo;
    }
    written_.notify_all();
    for (auto& then : done) {
        if (then) {
            then();
        }
    }
}

std::size_t OnceLedger::freshLimit() const {
    // Half the file is theirs, so a compaction always makes room.
    return (maxFileBytes_ - kLedgerHeader.size()) / 2;
}

void OnceLedger::append(const std::string& text) {
    std::string err;
    if (!ops_.write(*out_, text, &err) || !ops_.flush(*out_, &err)) {
        base::logLine("[MQTT] 记录已用凭证失败: " + err);
        closeFile();  // the next write starts the file anew, this batch in it
        return;
    }
    fileBytes_ += text.size();
}

void OnceLedger::rewrite(const std::string& text) {
    const std::string tmp = file_ + ".tmp";
    std::string err;
    auto next = ops_.create(tmp, 0600, &err);
    bool ok = next && ops_.write(*next, text, &err) && ops_.flush(*next, &err);
    if (ok) {
        // The old log is closed first: some systems do not rename over an open file.
        closeFile();
        ok = ops_.rename(tmp, file_, &err);
    }
    if (!ok) {
        if (next) {
            std::string ignored;  // the first failure is the one worth telling
            ops_.close(*next, &ignored);
        }
        ops_.removeQuietly(tmp);
        closeFile();  // what this write held goes into the next one
        base::logLine("[MQTT] 记录已用凭证失败: " + err);
        return;
    }
    // The rename is durable sooner with this; the records are in place for every reader.
    std::string ignored;
    ops_.flushDirectory(platform::parentDirectory(file_), &ignored);
    out_ = platform::FileOps::File{next->handle, file_};
    fileBytes_ = text.size();
}

void OnceLedger::closeFile() {
    if (out_) {
        std::string ignored;  // appends are flushed one by one: nothing is left to lose
        ops_.close(*out_, &ignored);
        out_.reset();
    }
}

void OnceLedger::drain() {
    writer_.drain();
}

void OnceLedger::stop() {
    writer_.drain();
    {
        base::MutexLock lock(mu_);
        stopped_ = true;
    }
    written_.notify_all();
    writer_.stop();
    closeFile();
}

}  // namespace gateway
