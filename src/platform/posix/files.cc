#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/platform.h"

// readdir fails on a 64-bit inode number and large files fail with a 32-bit off_t; a 32-bit
// target gets 64-bit ones from _FILE_OFFSET_BITS=64 (CMakeLists.txt).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8,
              "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

namespace platform {
namespace {

std::string sysError(const std::string& op, const std::string& path, int errnum) {
    return op + " " + path + ": " + std::strerror(errnum);
}

class RealFileOps : public FileOps {
  public:
    std::optional<File> create(const std::string& path, unsigned mode, std::string* err) override {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) {
            *err = sysError("open", path, errno);
            return std::nullopt;
        }
        // A file that was there already keeps its own bits through O_CREAT: a stale temporary
        // file must not hand them on to the file it replaces.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
            *err = sysError("chmod", path, errno);
            ::close(fd);
            return std::nullopt;
        }
        return File{fd, path};
    }

    bool write(const File& file, std::string_view bytes, std::string* err) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(file.handle, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                *err = sysError("write", file.path, errno);
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    bool flush(const File& file, std::string* err) override {
        if (::fsync(file.handle) != 0) {
            *err = sysError("sync", file.path, errno);
            return false;
        }
        return true;
    }

#ifdef __linux__
    void startFlush(const File& file, std::uint64_t from, std::uint64_t length) override {
        // Errors show again at the flush, which the caller checks.
        ::sync_file_range(file.handle, static_cast<off64_t>(from), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
    }
#endif

    bool close(const File& file, std::string* err) override {
        // Linux releases the descriptor even when close fails, so it is never retried.
        if (::close(file.handle) != 0) {
            *err = sysError("close", file.path, errno);
            return false;
        }
        return true;
    }

    bool rename(const std::string& from, const std::string& to, std::string* err) override {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            *err = "rename " + from + " " + to + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool flushDirectory(const std::string& dir, std::string* err) override {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            *err = sysError("open", dir, errno);
            return false;
        }
        bool ok = ::fsync(fd) == 0;
        if (!ok) {
            *err = sysError("sync", dir, errno);
        }
        ::close(fd);
        return ok;
    }

    void removeQuietly(const std::string& path) override {
        ::unlink(path.c_str());
    }

    bool remove(const std::string& path, std::string* err) override {
        if (::unlink(path.c_str()) != 0) {
            *err = sysError("remove", path, errno);
            return false;
        }
        return true;
    }

    bool link(const std::string& existing, const std::string& to, std::string* err) override {
        if (::link(existing.c_str(), to.c_str()) != 0) {
            *err = "link " + existing + " " + to + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
};

}  // namespace

FileOps& realFileOps() {
    static RealFileOps ops;
    return ops;
}

std::string_view programFileSignature() {
    return "\x7f\x45\x4c\x46";  // 7F "ELF"
}

ProgramFormat buildProgramFormat() {
    ProgramFormat f;
    f.kind = ProgramFormat::Kind::Elf;
#if defined(__x86_64__)
    f.elfClass = 2;
    f.machine = 62;  // EM_X86_64
#elif defined(__i386__)
    f.elfClass = 1;
    f.machine = 3;  // EM_386
#elif defined(__aarch64__)
    f.elfClass = 2;
    f.machine = 183;  // EM_AARCH64
#elif defined(__arm__)
    f.elfClass = 1;
    f.machine = 40;  // EM_ARM
#if defined(__ARM_PCS_VFP)
    // An armhf program: EABI version 5 with the hard-float calling convention. A soft-float
    // (armel) program of the same machine links against another C library and cannot start.
    f.elfFlagsMask = 0xff000400;  // EF_ARM_EABIMASK | EF_ARM_ABI_FLOAT_HARD
    f.elfFlags = 0x05000400;
#endif
#else
#error "unsupported architecture"
#endif
    return f;
}

std::string parentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string resolveLinks(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
        return path;
    }
    return buf;
}

bool readFileInPieces(const std::string& path, std::uint64_t maxBytes,
                      const std::function<void(std::string_view)>& take, std::string* err,
                      bool* tooLarge) {
    // Opened without waiting (a FIFO would hold the open until a writer came) and read only when
    // it is a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = sysError("open", path, errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = "open " + path + ": not a regular file";
        ::close(fd);
        return false;
    }
    auto refuseTooLarge = [&] {
        *err = "read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes";
        if (tooLarge != nullptr) {
            *tooLarge = true;
        }
        ::close(fd);
        return false;
    };
    // The size is only a first test: a file may grow while it is read.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        return refuseTooLarge();
    }
    std::uint64_t done = 0;
    char buf[65536];
    for (;;) {
        if (done > maxBytes) {
            return refuseTooLarge();
        }
        const std::uint64_t room = maxBytes - done;  // one byte past it tells a longer file
        ssize_t n = ::read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *err = sysError("read", path, errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::uint64_t>(n);
        if (done > maxBytes) {
            return refuseTooLarge();
        }
        take(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return true;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

LockAttempt lockFileExclusive(const std::string& path) {
    LockAttempt out;
    if (path.find('\0') != std::string::npos) {
        out.error = "open " + path + ": invalid argument";
        return out;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        if (e != EACCES && e != EPERM && e != EROFS) {
            out.error = sysError("open", path, e);
            return out;
        }
        // Another account's copy may hold a lock file we cannot write; only a lock that is really
        // held counts as taken, anything else means this folder is not ours to write.
        int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool held = ro >= 0 && ::flock(ro, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (ro >= 0) {
            ::close(ro);
        }
        if (!held) {
            out.error = sysError("open", path, e);
            out.notWritable = true;
        }
        return out;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK || e == EACCES) {
            return out;
        }
        out.error = sysError("flock", path, e);
        return out;
    }
    out.handle = fd;
    out.got = true;
    return out;
}

void overwriteHeldFile(int handle, std::string_view text) {
    if (::ftruncate(handle, 0) == 0 && ::pwrite(handle, text.data(), text.size(), 0) >= 0) {
        ::fsync(handle);
    }
}

void closeHandle(int handle) {
    if (handle >= 0) {
        ::close(handle);
    }
}

}  // namespace platform
