// The operating-system seam. Everything the terminal needs from the host goes through here, so a
// port to another system replaces only the files under platform/<system>/. This header includes
// nothing but the standard library; errors come back as the system's own message text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Console ----------------------------------------------------------------------------------

enum class Stream { Out, Err };

// Writes all bytes with as few system calls as the system allows (one for a line of normal
// size), so lines from different threads never interleave inside a line.
void writeAll(Stream stream, std::string_view bytes);

// Points any closed standard stream (0, 1, 2) at the null device, so no file opened later can
// take its number and receive console input or output by accident.
void ensureStandardStreams();

// Reads one byte from standard input; nullopt at end of input, on a read error or once the
// console input was interrupted.
std::optional<unsigned char> readStdinByte();
// Ends a console read under way and every later one (they give nullopt); from any thread.
void interruptConsoleInput();

// ---- Time -------------------------------------------------------------------------------------

struct LocalTime {
    int year = 0, month = 0, day = 0;  // month 1..12
    int hour = 0, minute = 0, second = 0;
    int weekday = 0;  // 0 = Sunday
};

// Loads the local time zone's rules once for the rest of the run (without this, the C library
// looks at the zone file again on every conversion). Call first thing, before other threads
// exist; a later change of the system's zone is then seen at the next start.
void settleTimeZone();

// Sleeps until a moment on the wall clock: an absolute real-time timer, so a clock set forward
// past the moment ends the wait at once, and one set back makes it last until the clock reads
// the moment again. A change of the system clock, `notify` and the limit end it too. For one
// waiting thread; `notify` from any thread.
class WallClockWait {
  public:
    WallClockWait();
    ~WallClockWait();
    WallClockWait(const WallClockWait&) = delete;
    WallClockWait& operator=(const WallClockWait&) = delete;

    // `unixMillis` empty: only the other events end the wait.
    void waitUntil(std::optional<std::int64_t> unixMillis, std::int64_t limitMillis);
    void notify();

  private:
    int timer_ = -1;
    int event_ = -1;
};

// Nanoseconds since 1970 on the system's real-time clock. Read here rather than through
// std::chrono::system_clock::now(): Debian 12's armhf C++ library reads the clock with a 32-bit
// time_t, which fails from 2038-01-19 03:14:08 UTC on.
std::int64_t realTimeNanos();

// Unix seconds in the local time zone.
LocalTime localTime(std::int64_t unixSeconds);
// The instant of a local wall-clock time (weekday ignored). Out-of-range fields roll over the
// way the C library normalises them, so day + 1 is the next calendar day.
std::int64_t unixFromLocal(const LocalTime& t);

// ---- Program, files ---------------------------------------------------------------------------

// The command line in UTF-8, program name first. POSIX gives `argv` as it is; Windows hands main
// its arguments in the ANSI code page, so there they are read again from the wide command line.
std::vector<std::string> commandLine(int argc, char** argv);

// The first bytes of every program file of this build's system: the ELF magic (7F 45 4C 46) on
// Linux, "MZ" on Windows.
std::string_view programFileSignature();

// What a program file must be to run on this build's processor, fixed when it is compiled.
struct ProgramFormat {
    enum class Kind { Elf, Pe };
    Kind kind = Kind::Elf;
    // ELF only: the class (1: 32-bit, 2: 64-bit); the byte order is always little-endian here.
    int elfClass = 0;
    // ELF's e_machine, or the PE file header's Machine.
    std::uint16_t machine = 0;
    // ELF only: the e_flags bits that must be as in `elfFlags` (the ARM EABI version and the
    // hard-float calling convention of an armhf build); 0 checks none.
    std::uint32_t elfFlagsMask = 0;
    std::uint32_t elfFlags = 0;
};
ProgramFormat buildProgramFormat();

// Full path of the running program file, read once at first use. Empty with *err set on failure.
std::string programPath(std::string* err);

// The folder part of a path: "." when there is none, "/" for a file at the root.
std::string parentDirectory(const std::string& path);

// The path with every symbolic link resolved; the path itself when resolution fails.
std::string resolveLinks(const std::string& path);

// The whole file; anything but a regular file (a FIFO, a directory, a device) is refused at
// once with "open PATH: not a regular file".
std::optional<std::string> readFile(const std::string& path, std::string* err);
// The same for a file of at most `maxBytes`: a longer one (by its size, or by what a read finds
// beyond it) is refused with "read PATH: file larger than N bytes", without more than
// `maxBytes` + 1 of it read, and *tooLarge set when given.
std::optional<std::string> readFileUpTo(const std::string& path, std::size_t maxBytes,
                                        std::string* err, bool* tooLarge = nullptr);
// The same file handed to `take` piece by piece (at most 64 KiB each), so that its size never
// reaches memory; false with *err set (as above) when it cannot be read whole.
bool readFileInPieces(const std::string& path, std::uint64_t maxBytes,
                      const std::function<void(std::string_view)>& take, std::string* err,
                      bool* tooLarge = nullptr);

// The steps that whole-file writes are made of, behind an interface so tests can make any one of
// them fail (a fault-injecting version wraps the real one). Each failure comes back as the
// system's message naming the operation and the path: "open PATH: Permission denied". The real
// version is stateless and safe from any thread.
class FileOps {
  public:
    // An open file: the system's handle and the name its messages use.
    struct File {
        int handle = -1;
        std::string path;
    };

    virtual ~FileOps();
    // Creates or truncates the file for writing, close-on-exec, with exactly the permission bits
    // `mode` (also when it existed). nullopt with *err set on failure.
    virtual std::optional<File> create(const std::string& path, unsigned mode,
                                       std::string* err) = 0;
    // Every byte, however many system calls that takes.
    virtual bool write(const File& file, std::string_view bytes, std::string* err) = 0;
    // The file's data on the disk, not only in the system's cache.
    virtual bool flush(const File& file, std::string* err) = 0;
    // Starts putting the bytes [from, from + length) written so far on the disk, without
    // waiting for them, so that a later flush of a large file has less left to wait for. Only a
    // hint: without a way to do so, nothing.
    virtual void startFlush(const File&, std::uint64_t /*from*/, std::uint64_t /*length*/) {}
    // Releases the handle whatever the outcome; a failure can still mean lost data.
    virtual bool close(const File& file, std::string* err) = 0;
    virtual bool rename(const std::string& from, const std::string& to, std::string* err) = 0;
    // The directory's entries (a rename inside it) on the disk.
    virtual bool flushDirectory(const std::string& dir, std::string* err) = 0;
    // Failures, a missing file included, are ignored: callers remove what may not be there.
    virtual void removeQuietly(const std::string& path) = 0;
    // Removes the file; any failure, a missing file included, comes back.
    virtual bool remove(const std::string& path, std::string* err) = 0;
    // A second name for an existing file (`to` must not exist yet).
    virtual bool link(const std::string& existing, const std::string& to, std::string* err) = 0;
};
FileOps& realFileOps();

// Creates or truncates the file with the given permission bits and writes the bytes; flushes
// them to disk when `sync` is set. Returns false with *err set on failure.
bool writeFile(const std::string& path, std::string_view bytes, unsigned mode, bool sync,
               std::string* err, FileOps& ops = realFileOps());
bool renameFile(const std::string& from, const std::string& to, std::string* err);
void removeFile(const std::string& path);

// Which step of a replaceFile failed. Write covers creating, writing, flushing and closing the
// temporary file.
enum class ReplaceStep { Done, Write, Rename };
struct ReplaceOutcome {
    ReplaceStep failed = ReplaceStep::Done;
    std::string error;  // the failed step's message
    explicit operator bool() const { return failed != ReplaceStep::Done; }
};

// Replaces the file's content whole, so that a crash at any moment leaves either the old or the
// new bytes under `path`: writes path + ".tmp" beside it with the permission bits, flushes it to
// disk, renames it over `path`, then flushes the directory. A failure up to and including the
// rename leaves the old file as it was and no temporary file behind. The directory flush only
// makes the rename durable sooner, so its failure is not reported.
ReplaceOutcome replaceFile(const std::string& path, std::string_view bytes, unsigned mode,
                           FileOps& ops = realFileOps());
bool pathExists(const std::string& path);
// True when both paths name one file (two names of it); false when either is missing.
bool sameFile(const std::string& a, const std::string& b);

// One attempt at an exclusive, non-blocking hold on a lock file (created when missing, opened
// close-on-exec). A file held by another process (or one this process may not open for writing)
// is "taken": got = false with no error.
struct LockAttempt {
    int handle = -1;
    bool got = false;
    std::string error;         // non-empty: the attempt could not be made at all
    bool notWritable = false;  // with error: the file cannot be created or written by us
};
LockAttempt lockFileExclusive(const std::string& path);
// Replaces the content of the held file with the text and flushes it; failures are ignored.
void overwriteHeldFile(int handle, std::string_view text);
void closeHandle(int handle);

// ---- Processes --------------------------------------------------------------------------------

int currentPid();

// Hands memory the allocator keeps after freeing back to the system (after a large load).
void releaseFreedMemory();
// Caps the allocator's per-thread arenas, before the program starts its threads.
void limitAllocatorArenas();

// The calling thread's call stack, one frame a line.
std::string stackTrace();

// Replacing the running program, behind an interface so the restart path can be tested without
// the test process becoming something else.
class Processes {
  public:
    virtual ~Processes();
    // Replaces the running program with `program`, which keeps the standard streams and nothing
    // else this process had open. POSIX replaces the process image under the same process ID,
    // closing every other descriptor; Windows starts a new process of `program` with the
    // standard handles as its only inherited ones, and then this one ends: the process ID
    // changes. `args` is the whole argument list, program name first (startArguments() for a
    // restart); empty means the program path alone. Returns only when the replacement cannot be
    // made, with the reason; the process then carries on with what it had open. Any thread may
    // call it; on success every thread ends with the old program. Once a stop signal has arrived
    // it is refused: the new program would never hear of that stop.
    virtual std::string execInPlace(const std::string& program,
                                    const std::vector<std::string>& args) = 0;
    // Starts `program` with `args` (program name first) sharing only the standard streams, and
    // waits until it has ended after handing its work to a child of its own (detachFromStarter),
    // so what runs on is nobody's child to wait for. Returns the reason when it cannot be started
    // or ends with a failure before handing over.
    virtual std::string startDetached(const std::string& program,
                                      const std::vector<std::string>& args) = 0;
};
Processes& realProcesses();

// True when a service manager that restarts the program runs it (systemd names each start).
bool underServiceManager();

// For a program run by startDetached: lets the starter return and goes on as a process nobody
// waits for. POSIX forks, ends the starter's child at once with status 0 and returns true in the
// new child; Windows signals the event the starter waits on and returns true in this same
// process (at once when no starter waits). False with *err when the fork or the signal fails.
bool detachFromStarter(std::string* err);

// Watches another process and one file, without polling: the process is held by a handle of its
// own, so its number being reused later changes nothing. Ended means the program ended without
// handing over to a restart of itself. Where a restart keeps the process (POSIX), there is no
// hand-over to follow; where it makes a new one (Windows: a process the watched one started, of
// the same program file), the watch moves on to that process when the watched one ends, and
// waitForEnd and kill then act on it.
class ProcessWatch {
  public:
    enum class Event { Ended, FileGone, TimedOut };

    ProcessWatch(int pid, const std::string& file);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // False with the reason when the process or the file's folder cannot be watched.
    bool ok(std::string* err) const;
    // Waits until the process has ended, the file is gone or `limit` has passed, and says which
    // (a file already gone, first).
    Event wait(std::chrono::milliseconds limit);
    // Waits until the process has ended or `limit` has passed; true when it has ended.
    bool waitForEnd(std::chrono::milliseconds limit);
    // Ends the process at once (SIGKILL).
    bool kill(std::string* err);

  private:
    std::string file_;
    int process_ = -1;
    int folder_ = -1;
    std::string error_;
};

// The command line as main received it, program name first, kept for a restart. Remembered
// once at start, before other threads exist; empty until then.
void rememberArguments(int argc, char** argv);
const std::vector<std::string>& startArguments();

// Calls `onSignal` (on a thread of its own) for each interrupt or termination signal that arrives
// between start and stop. Outside that window the signals keep the system's default effect.
// Start it before any other thread. POSIX: the signals are SIGINT and SIGTERM, blocked in the
// calling thread, so the threads made after it leave them to the listener; the stop gives the
// caller its mask back, and execInPlace gives the new image the signals unblocked. Windows:
// Ctrl+C and Ctrl+Break interrupt; closing the console window, logging off and shutting down
// terminate, and since the system ends the process once such an event has been handled, the
// thread that called `onSignal` then waits for the stop (4.5 s at most): stop when the orderly
// stop's work is done, and expect the process to end there.
void startSignalListening(std::function<void()> onSignal);
void stopSignalListening();
// True once a signal has arrived since listening started, until it stops (set in the handler
// itself, before the callback runs). The real execInPlace refuses from then on.
bool stopSignalReceived();

// ---- Network ----------------------------------------------------------------------------------

struct NetInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<std::uint8_t> hardwareAddr;
};

// Interfaces in the order the system lists them. nullopt with *err set on failure.
std::optional<std::vector<NetInterface>> listInterfaces(std::string* err);

// Interface names in the order the system lists them, whatever their flags.
std::optional<std::vector<std::string>> listInterfaceNames(std::string* err);

// For each name, the first IPv4 address (with a prefix, not loopback) of that interface, as
// text; nullopt where there is none, with the reason in (*errs)[i] unless `errs` is null. One
// look at the system's addresses serves every name.
std::vector<std::optional<std::string>> interfaceIPv4s(const std::vector<std::string>& names,
                                                       std::vector<std::string>* errs);

// Sends one UDP datagram from `localIPv4` (empty: the system chooses) to host:port, on a socket
// that may broadcast. Returns the bytes written, or nullopt with *err set.
std::optional<std::size_t> sendDatagram(const std::string& localIPv4, const std::string& host,
                                        const std::string& port, std::string_view bytes,
                                        std::string* err);

// The system's own trusted root certificates (DER), where the system keeps them apart from
// OpenSSL's default paths: Windows' root store. Empty where OpenSSL's defaults are the system's
// store (Linux).
std::vector<std::string> systemRootCertificates();

// The computer's host name as the system reports it.
std::optional<std::string> hostName();

// A nudge for one thread that waits on a socket: `notify` (from any thread, never blocking)
// ends that thread's wait under way, or its next one.
class Nudge {
  public:
    enum class Ready { ToRead, ToWrite };

    Nudge();
    ~Nudge();
    Nudge(const Nudge&) = delete;
    Nudge& operator=(const Nudge&) = delete;

    void notify();
    // Waits until a notify since the last wait, `socket` (-1: none) ready as asked (or failed,
    // or hung up) or `limit`, whichever comes first; the notifications are used up then. True
    // when the socket was ready.
    bool wait(std::chrono::milliseconds limit, int socket = -1, Ready ready = Ready::ToRead);

  private:
    int fds_[2] = {-1, -1};  // a pipe: readable while notified
};

// A TCP connection to host:port (the first address that answers), made without blocking: its
// handle, itself non-blocking and close-on-exec, with TCP_NODELAY (a small write goes out at once
// rather than after the peer's delayed acknowledgement of the previous one) and, unless it is 0, a
// receive buffer of `receiveBuffer` bytes (set before the connection, so the window scale fits
// it; the system's limit caps it). The wait ends at `limit`, or at once when `nudge` is notified
// and `cancelled()` says so: nullopt with *err empty then. A failure is nullopt with *err in the
// form "dial tcp HOST:PORT: lookup HOST: ...", "dial tcp HOST:PORT: connect: ..." or "dial tcp
// HOST:PORT: i/o timeout".
std::optional<int> dialTcp(const std::string& host, const std::string& port,
                           std::size_t receiveBuffer, std::chrono::milliseconds limit, Nudge& nudge,
                           const std::function<bool()>& cancelled, std::string* err);
// Ends both directions of a connection, so that a wait on it in any thread ends too.
void shutdownSocket(int handle);

// ---- Host facts -------------------------------------------------------------------------------
// Each query reads below `root` ("/" for the real system) and fails on its own.

// Names of the build, in Go's spelling: "linux"; "amd64", "386", "arm64", "arm".
std::string buildOs();
std::string buildArch();

struct MemoryStatus {
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
    unsigned loadPercent = 0;  // whole number, as the system reports it
};
std::optional<MemoryStatus> queryMemory(const std::string& root);

std::optional<std::int64_t> queryBootTime(const std::string& root);

struct HostFacts {
    std::string hostname;
    std::string procCount;
    std::string kernelOs;
    std::string platform;
    std::string kernelArch;  // empty for an architecture outside the known names
    std::string hostId;      // 36 characters
};
// All or nothing: any part failing fails the whole query.
std::optional<HostFacts> queryHost(const std::string& root);

struct ProcessorFacts {
    std::string name;      // first processor
    std::string cores;     // first processor
    std::string mhz;       // first processor, whole MHz
    std::string physical;  // cores summed over all processors
};
// nullopt when the processor list cannot be read or is empty.
std::optional<ProcessorFacts> queryProcessors(const std::string& root);

std::optional<unsigned> queryLogicalProcessors(const std::string& root);

struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
std::optional<CpuTimes> queryCpuTimes(const std::string& root);

// Pure mappings, exposed for tests.
std::string kernelArchFromMachine(std::string_view machine);
std::string hostIdFromMachineId(std::string_view machineId);  // empty when not 32 hex digits

}  // namespace platform
