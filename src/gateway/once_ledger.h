// The once-only ledger: the user signatures and single-use server credentials accepted while
// they are fresh, kept in a file across restarts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/base.h"
#include "platform/platform.h"

namespace gateway {

// How far a command's moment may be from now: the ledger keeps a key while its moment is within
// it, the router refuses a command outside it.
inline constexpr std::uint64_t kCommandWindowMillis = 300000;

// The longest record of used credentials read at start. The ledger never writes a longer one:
// fresh records take at most half of it (some 70,000 commands of five minutes; a record is
// about 110 bytes), and the file is compacted before it would pass it.
inline constexpr std::size_t kMaxUsedCredentialsBytes = 16 * 1024 * 1024;

// Keys that serve once while their moment is within the five-minute command window, kept in a
// file so a restart does not forget them. The file is a log: a header line, then one record a
// line ("<unix ms> <key> <checksum>"), each claim appended and flushed to the disk before the
// claimant hears that it may act, so a crash never forgets a command that was carried out. It
// is compacted (the fresh records written anew beside it, then renamed over it) at start and
// whenever the records no longer fresh take half of it. A record that does not end its line or
// whose checksum fails (a write torn by a power cut) is left out at start; the others are read.
// A file of the earlier form ("<unix ms> <key>" a line, written whole) is read as well.
//
// Threads: claims come from any thread; the file is written on the ledger's own writer, which
// gathers the claims that arrive while it writes into one append.
class OnceLedger {
  public:
    enum class Claim {
        Fresh,     // noted: the key is the claimant's
        Repeated,  // claimed before, and its moment is still fresh
        Full,      // the fresh records fill their share of the file: refused until some expire
    };

    // `maxFileBytes` is the read bound of the file and so the most it is let grow to.
    OnceLedger(std::string file, const base::Clock& clock,
               platform::FileOps& ops = platform::realFileOps(),
               std::size_t maxFileBytes = kMaxUsedCredentialsBytes);
    ~OnceLedger();
    OnceLedger(const OnceLedger&) = delete;
    OnceLedger& operator=(const OnceLedger&) = delete;

    // For a Fresh claim, `onDisk` (when given) runs on the writer once the record is on the
    // disk, or writing it failed (logged), in the order of the claims; after `stop`, never.
    // `key` is one line of text without a line break.
    Claim claim(const std::string& key, std::int64_t atMillis,
                std::function<void()> onDisk = nullptr) EXCLUDES(mu_);
    // Runs `then` once every claim made so far is on the disk and its `onDisk` has run: at
    // once on the caller's thread when none is waiting, else on the writer after them. Keeps
    // the claimant's other work in its order among the claims; after `stop`, never.
    void afterClaims(std::function<void()> then) EXCLUDES(mu_);
    // A claim that returns once its record is on the disk (or the ledger stopped).
    Claim claimDurably(const std::string& key, std::int64_t atMillis) EXCLUDES(mu_);
    // Blocks until every claim made so far is written and its `onDisk` has run.
    void drain();
    // Writes what is still queued, joins the writer and closes the file.
    void stop() EXCLUDES(mu_);

  private:
    Claim note(const std::string& key, std::int64_t atMillis, std::function<void()> onDisk,
               std::uint64_t* seq) EXCLUDES(mu_);
    // Queues the writer unless it is queued already.
    void queueFlushLocked() REQUIRES(mu_);
    void load();
    void forgetStaleLocked(std::int64_t nowMillis) REQUIRES(mu_);
    void addLocked(const std::string& key, std::int64_t atMillis) REQUIRES(mu_);
    std::string snapshotLocked() REQUIRES(mu_);
    // The writer's job: the claims gathered so far, appended, or the file compacted.
    void flush() EXCLUDES(mu_);
    // The fresh records' share of the file.
    std::size_t freshLimit() const;
    void append(const std::string& text);
    void rewrite(const std::string& text);
    void closeFile();

    const std::string file_;
    const base::Clock& clock_;
    platform::FileOps& ops_;
    const std::size_t maxFileBytes_;
    base::Mutex mu_;
    std::condition_variable_any written_;
    std::map<std::string, std::int64_t, std::less<>> used_ GUARDED_BY(mu_);  // key -> moment
    // (moment, key in used_), oldest first: what the window has left behind is at the front.
    std::set<std::pair<std::int64_t, std::string_view>> byTime_ GUARDED_BY(mu_);
    std::size_t freshBytes_ GUARDED_BY(mu_) = 0;  // the records of used_ as the file holds them
    std::string batch_ GUARDED_BY(mu_);           // records not yet handed to the writer
    std::vector<std::function<void()>> batchDone_ GUARDED_BY(mu_);
    std::uint64_t claimed_ GUARDED_BY(mu_) = 0;  // claims noted so far
    std::uint64_t onDisk_ GUARDED_BY(mu_) = 0;   // of which written (or given up)
    bool flushQueued_ GUARDED_BY(mu_) = false;
    bool writing_ GUARDED_BY(mu_) = false;  // a batch is with the writer, its work not yet run
    bool stopped_ GUARDED_BY(mu_) = false;
    // The writer's own: the open log (none: the next write compacts) and its length.
    std::optional<platform::FileOps::File> out_;
    std::size_t fileBytes_ = 0;
    base::Lane writer_;
};

}  // namespace gateway
