// The Windows console and time functions, against pipes standing in for the standard handles and
// zones set through the C runtime's TZ.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Exercises the platform's console, time zone, clock and waiting functions on real Windows
// objects. Pipe, ScopedStdHandle, ClosedStdin and ScopedZone undo their changes in their
// destructors, so a test that stops at a failed ASSERT still restores the process. That matters
// because standard handles and TZ are shared by the whole process. Output tests redirect a handle,
// write, close the write end and only then expect the pipe to end. The time tests compare against
// fixed tables, and the wait tests judge by elapsed time.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    Pipe() { CreatePipe(&read, &write, nullptr, 1 << 16); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void closeRead() {
        if (read != nullptr) {
            CloseHandle(read);
            // Marks the handle as closed, so the destructor does not close it a second time.
            read = nullptr;
        }
    }
    void closeWrite() {
        if (write != nullptr) {
            CloseHandle(write);
            write = nullptr;
        }
    }
    // Everything up to the end (the write end closed).
    std::string drain() const {
        std::string all;
        char buffer[4096];
        DWORD got = 0;
        // ReadFile blocks while the pipe is empty and a write end is open, and fails once the last
        // write end is closed. Without closeWrite, the loop would never finish.
        while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            all.append(buffer, got);
        }
        return all;
    }
    void put(std::string_view bytes) const {
        DWORD written = 0;
        // The tests put only a few bytes, which fit in the pipe's buffer, so no reader needs to be
        // running yet.
        WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
};

// Points a standard handle elsewhere for a test and back at the end.
class ScopedStdHandle {
  public:
    // The old handle is fetched in the initializer list, before the body replaces it. The new one
    // is not owned: it must stay open as long as this object lives, so the pipe is declared first.
    ScopedStdHandle(DWORD which, HANDLE h) : which_(which), saved_(GetStdHandle(which)) {
        SetStdHandle(which, h);
    }
    ~ScopedStdHandle() { SetStdHandle(which_, saved_); }
    ScopedStdHandle(const ScopedStdHandle&) = delete;
    ScopedStdHandle& operator=(const ScopedStdHandle&) = delete;

  private:
    DWORD which_;
    HANDLE saved_;
};

// Sets the C runtime's zone for a test ("" for none: the system's) and puts the one before back.
class ScopedZone {
  public:
    ScopedZone() {
        if (const char* tz = std::getenv("TZ")) {
            // Copied, because the pointer from getenv may not survive the next change of the
            // variable.
            saved_ = tz;
        }
    }
    // If TZ was unset, saved_ is empty, and _putenv_s removes a variable given an empty value, so
    // it ends up unset again.
    ~ScopedZone() { use(saved_.c_str()); }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;
    void use(const char* tz) {
        _putenv_s("TZ", tz);
        // The runtime keeps the zone it parsed earlier until _tzset reads TZ again.
        _tzset();
    }

  private:
    std::string saved_;
};

// The offset in TZ is what is added to local time to get UTC, so "CST-8" is eight hours ahead and
// "NST+3:30" three and a half behind. "EST5EDT" brings in summer time.
const char* const kZones[] = {"", "CST-8", "EST5EDT", "NST+3:30"};

// ---- Console output ----

TEST(WindowsWriteAll, APipeGetsTheExactBytes) {
    // The byte \xff is not valid UTF-8 and the line ends in a bare "\n"; both must come through a
    // pipe unchanged.
    const std::string line = "操作系统： windows amd64 \xff\n";
    for (auto [stream, which] : {std::pair{platform::Stream::Out, STD_OUTPUT_HANDLE},
                                 std::pair{platform::Stream::Err, STD_ERROR_HANDLE}}) {
        Pipe pipe;
        {
            ScopedStdHandle redirect(which, pipe.write);
            platform::writeAll(stream, line);
        }
        pipe.closeWrite();
        EXPECT_EQ(pipe.drain(), line);
    }
}

TEST(WindowsWriteAll, LinesFromThreadsStayWhole) {
    Pipe pipe;
    std::string got;
    // The reader has to run alongside the writers: 80 lines of 100001 bytes are about 8 MB, far
    // more than the pipe holds, and the writers would block for good.
    std::thread reader([&] { got = pipe.drain(); });
    const int kThreads = 4, kLines = 20;
    {
        ScopedStdHandle redirect(STD_OUTPUT_HANDLE, pipe.write);
        std::vector<std::thread> writers;
        for (int i = 0; i < kThreads; ++i) {
            writers.emplace_back([i] {
                // Larger than a pipe's buffer, so the system takes each in several parts.
                const std::string line = std::string(100000, static_cast<char>('a' + i)) + "\n";
                for (int n = 0; n < kLines; ++n) {
                    platform::writeAll(platform::Stream::Out, line);
                }
            });
        }
        // Joined inside the block, so that standard output is not switched back while a thread is
        // still writing.
        for (auto& w : writers) {
            w.join();
        }
    }
    pipe.closeWrite();
    reader.join();
    std::size_t lines = 0;
    for (std::size_t at = 0; at < got.size(); ++lines) {
        const std::size_t end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        ASSERT_EQ(end - at, 100000u);
        // Each thread writes a single letter, so a foreign letter before the line's end means that
        // two writes were mixed.
        EXPECT_EQ(got.find_first_not_of(got[at], at), end) << "line " << lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

// ---- Standard handles ----

// Closes standard input (descriptor 0 and the system's handle) for a test and puts it back.
class ClosedStdin {
  public:
    // Keeps the original input under another descriptor before 0 is closed. _dup gives -1 if there
    // was none, which ok() reports.
    ClosedStdin() : saved_(_dup(0)) {
        _close(0);
        SetStdHandle(STD_INPUT_HANDLE, nullptr);
    }
    ~ClosedStdin() {
        // Also closes whatever the test left on descriptor 0. The descriptor gets a new system
        // handle, so the standard handle is taken from it afterwards rather than from a saved
        // value.
        _dup2(saved_, 0);
        _close(saved_);
        SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(0)));
    }
    ClosedStdin(const ClosedStdin&) = delete;
    ClosedStdin& operator=(const ClosedStdin&) = delete;
    bool ok() const { return saved_ >= 0; }

  private:
    int saved_;
};

TEST(WindowsStandardStreams, AMissingInputIsTheNullDevice) {
    ClosedStdin closed;
    ASSERT_TRUE(closed.ok());

    platform::ensureStandardStreams();

    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    char c = 0;
    // Starts at 1 so that the zero expected below must have come from ReadFile.
    DWORD got = 1;
    EXPECT_TRUE(ReadFile(in, &c, 1, &got, nullptr));
    EXPECT_EQ(got, 0u);  // the null device's end of input
    // _open hands out the lowest free descriptor, so a number above 2 shows that 0, 1 and 2 are
    // all in use.
    const int next = _open("NUL", _O_RDONLY);
    EXPECT_GT(next, 2);  // descriptor 0 is taken again
    _close(next);
}

// ---- Console input ----

TEST(WindowsReadStdin, APipeGivesItsBytesThenTheEnd) {
    const std::string typed = "张三 y\r\n";
    Pipe pipe;
    pipe.put(typed);
    pipe.closeWrite();
    ScopedStdHandle redirect(STD_INPUT_HANDLE, pipe.read);
    std::string got;
    while (auto c = platform::readStdinByte()) {
        got += static_cast<char>(*c);
    }
    EXPECT_EQ(got, typed);
    // Asks once more, since the end must be reported again and not just once.
    EXPECT_EQ(platform::readStdinByte(), std::nullopt);
}

// Runs in a process of its own (a death test's child), since an interrupt lasts for the rest of
// the process and the other tests still read.
void interruptBlockedRead() {
    Pipe pipe;
    // Not restored, as every path below ends the process.
    SetStdHandle(STD_INPUT_HANDLE, pipe.read);
    pipe.put("a");
    std::optional<unsigned char> first;
    auto second = std::async(std::launch::async, [&] {
        first = platform::readStdinByte();
        return platform::readStdinByte();  // the pipe is empty now
    });
    // A timeout here shows that the second read was really blocked; otherwise the interrupt might
    // come before it and the test would not cover a read under way.
    const bool waited =
        second.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    platform::interruptConsoleInput();
    if (second.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "the read under way did not end\n");
        // Leaves without running destructors: the one of a future from std::async would wait for
        // the read that is still stuck.
        std::_Exit(1);
    }
    const std::optional<unsigned char> interrupted = second.get();
    // With a byte ready, an empty result from the next read can only come from the interrupt, not
    // from an empty pipe.
    pipe.put("b");
    const std::optional<unsigned char> later = platform::readStdinByte();
    if (first != 'a' || !waited || interrupted || later) {
        std::fprintf(stderr, "first=%d waited=%d interrupted=%d later=%d\n", first ? *first : -1,
                     waited, interrupted ? *interrupted : -1, later ? *later : -1);
        std::_Exit(1);
    }
    std::_Exit(0);
}

TEST(WindowsReadStdin, AnInterruptEndsAReadUnderWayAndEveryLaterOne) {
    EXPECT_EXIT(interruptBlockedRead(), ::testing::ExitedWithCode(0), "");
}

// ---- Time ----

TEST(WindowsRealTime, AgreesWithTheSystemClock) {
    const auto system = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t ours = platform::realTimeNanos();
    const auto apart = std::chrono::nanoseconds(ours) - system;
    EXPECT_LT(std::chrono::abs(apart), std::chrono::seconds(2));
}

struct Instant {
    std::int64_t unix;
    platform::LocalTime inChina;  // UTC+8, no summer time
};

// Weekdays count from 0 for Sunday, so Thursday, 1 January 1970, is 4. Instant 0 is 08:00 in
// UTC+8, and -1 is one second earlier, a valid time although mktime uses -1 to report failure.
const Instant kInstants[] = {
    {0, {1970, 1, 1, 8, 0, 0, 4}},
    {-1, {1970, 1, 1, 7, 59, 59, 4}},
    {1700000000, {2023, 11, 15, 6, 13, 20, 3}},
    {2147483647, {2038, 1, 19, 11, 14, 7, 2}},
    {2147483648, {2038, 1, 19, 11, 14, 8, 2}},  // beyond a 32-bit time_t
    {4102444800, {2100, 1, 1, 8, 0, 0, 5}},
    {1709208000, {2024, 2, 29, 20, 0, 0, 4}},  // leap day
    {951825600, {2000, 2, 29, 20, 0, 0, 2}},   // leap day of a century year
    {-2208988800, {1900, 1, 1, 8, 0, 0, 1}},
    {-9214473600, {1678, 1, 2, 8, 0, 0, 0}},
    {9214646399, {2262, 1, 1, 7, 59, 59, 3}},
    {32503680000, {3000, 1, 1, 8, 0, 0, 3}},
    {32569775999, {3002, 2, 5, 7, 59, 59, 5}},  // past the C runtime's own end
};

// One string covers all seven fields in a single comparison and makes a failure readable, as in
// "1970-01-01 08:00:00 wd4".
std::string text(const platform::LocalTime& t) {
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d wd%d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.weekday);
    return out;
}

TEST(WindowsLocalTime, FieldsInAFixedZone) {
    ScopedZone zone;
    zone.use("CST-8");
    for (const Instant& i : kInstants) {
        EXPECT_EQ(text(platform::localTime(i.unix)), text(i.inChina)) << i.unix;
        EXPECT_EQ(platform::unixFromLocal(i.inChina), i.unix) << i.unix;
    }
}

TEST(WindowsLocalTime, RoundTripsInEveryZone) {
    ScopedZone zone;
    for (const char* tz : kZones) {
        zone.use(tz);
        for (const Instant& i : kInstants) {
            // None of the instants falls in the hour that EST5EDT repeats in autumn, where one
            // local time stands for two instants and the way back would be ambiguous.
            EXPECT_EQ(platform::unixFromLocal(platform::localTime(i.unix)), i.unix)
                << "TZ=" << tz << " " << i.unix;
        }
    }
}

TEST(WindowsLocalTime, FieldsRollOverLikeTheCLibrary) {
    struct Case {
        platform::LocalTime given, rolled;
    };
    // Day 0 of March means the last of February, month 13 the next January, and 14 minutes 68
    // seconds become 15 minutes 8 seconds. 1900 was not a leap year, so its 29 February becomes 1
    // March.
    const Case cases[] = {
        {{2024, 1, 32, 12, 0, 0}, {2024, 2, 1, 12, 0, 0, 4}},
        {{2024, 3, 0, 12, 0, 0}, {2024, 2, 29, 12, 0, 0, 4}},
        {{2023, 2, 29, 12, 0, 0}, {2023, 3, 1, 12, 0, 0, 3}},
        {{2024, 12, 31, 24, 0, 0}, {2025, 1, 1, 0, 0, 0, 3}},
        {{2024, 13, 1, 12, 0, 0}, {2025, 1, 1, 12, 0, 0, 3}},
        {{2038, 1, 19, 11, 14, 68}, {2038, 1, 19, 11, 15, 8, 2}},
        {{1900, 2, 29, 12, 0, 0}, {1900, 3, 1, 12, 0, 0, 4}},
        {{1999, 12, 32, 12, 0, 0}, {2000, 1, 1, 12, 0, 0, 6}},
        {{2099, 12, 31, 12, 0, 0, 1}, {2099, 12, 31, 12, 0, 0, 4}},  // the weekday given is ignored
    };
    ScopedZone zone;
    for (const char* tz : kZones) {
        zone.use(tz);
        for (const Case& c : cases) {
            const std::int64_t at = platform::unixFromLocal(c.given);
            EXPECT_EQ(text(platform::localTime(at)), text(c.rolled)) << "TZ=" << tz;
            EXPECT_EQ(at, platform::unixFromLocal(c.rolled)) << "TZ=" << tz;
        }
    }
}

TEST(WindowsTimeZone, ANameTheRuntimeCannotReadGivesWayToTheSystemZone) {
    ScopedZone zone;
    zone.use("");
    const std::string system = text(platform::localTime(1700000000));
    zone.use("CST-8");
    platform::settleTimeZone();
    // The instant is 22:13 UTC, so hour 6 shows that settling left a readable zone in force.
    EXPECT_EQ(platform::localTime(1700000000).hour, 6);
    for (const char* name : {"Asia/Shanghai", ":/etc/localtime", "UT"}) {
        zone.use(name);
        platform::settleTimeZone();
        // The variable must be gone, not merely ignored.
        EXPECT_EQ(std::getenv("TZ"), nullptr) << name;
        EXPECT_EQ(text(platform::localTime(1700000000)), system) << name;
    }
}

// ---- Waiting for the wall clock ----

// Every wait below would last a minute if the event meant to end it were missed.
constexpr std::int64_t kMinute = 60000;

std::int64_t nowMillis() {
    return platform::realTimeNanos() / 1000000;
}

bool endsWell(const std::function<void()>& wait) {
    const auto start = std::chrono::steady_clock::now();
    wait();
    // Half the limit leaves 30 seconds for a slow machine and still tells an ended wait from one
    // that ran its full minute. The steady clock is unaffected by changes to the wall clock.
    return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kMinute / 2);
}

TEST(WindowsWallClockWait, APastMomentEndsAtOnce) {
    platform::WallClockWait wait;
    for (std::int64_t moment : {nowMillis() - 1000, std::int64_t{0}, std::int64_t{-5000}}) {
        EXPECT_TRUE(endsWell([&] { wait.waitUntil(moment, kMinute); })) << moment;
    }
}

TEST(WindowsWallClockWait, ANotifyEndsAWaitWithNoMoment) {
    platform::WallClockWait wait;
    // Notified before the wait begins: the signal must be remembered, or the wait would run to its
    // limit.
    wait.notify();
    EXPECT_TRUE(endsWell([&] { wait.waitUntil(std::nullopt, kMinute); }));
    // This notify may land before or during the wait below; either way it must end well ahead of a
    // moment ten minutes off.
    std::thread other([&] { wait.notify(); });
    EXPECT_TRUE(endsWell([&] { wait.waitUntil(nowMillis() + kMinute * 10, kMinute); }));
    other.join();
}

TEST(WindowsWallClockWait, TheLimitEndsAWait) {
    platform::WallClockWait wait;
    // A limit of 10 milliseconds must suffice both without a moment and with one far in the
    // future.
    EXPECT_TRUE(endsWell([&] { wait.waitUntil(std::nullopt, 10); }));
    EXPECT_TRUE(endsWell([&] { wait.waitUntil(nowMillis() + kMinute * 10, 10); }));
}

}  // namespace
