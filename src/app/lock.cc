/*
 * Lets one terminal run per program folder by holding an exclusive lock on a file there. Acquiring
 * polls until it gets the lock, fails, is stopped or runs out of time; the winner writes its PID
 * into the file, which a losing process reads back for its notice. The handle stays in a global
 * until release closes it.
 */
#include "app/app.h"
#include "platform/platform.h"

namespace app {
namespace {

constexpr auto kLockWait = std::chrono::seconds(15);
constexpr auto kLockRetry = std::chrono::milliseconds(200);

base::Mutex g_lockMu;
int g_lockHandle GUARDED_BY(g_lockMu) = -1;

// Links are resolved first, so starts through different symlinks to one program contend for the
// same file.
std::string lockPathFor(const std::string& program) {
    return platform::parentDirectory(platform::resolveLinks(program)) + "/.wol_single.lock";
}

}  // namespace

LockResult acquireSingleInstanceLock(std::stop_token stop) {
    std::string err;
    std::string program = platform::programPath(&err);
    if (program.empty()) {
        return {false, base::Error("获取可执行文件路径失败: " + err)};
    }
    const std::string path = lockPathFor(program);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        platform::LockAttempt attempt = platform::lockFileExclusive(path);
        // Tested before the general error because start-up aborts on this one but carries on
        // unlocked after others.
        if (attempt.notWritable) {
            return {false,
                    base::Error("程序目录 " + platform::parentDirectory(path) + " 不可写（" +
                                attempt.error + "），终端无法保存配置与定时任务"),
                    true};
        }
        if (!attempt.error.empty()) {
            return {false, base::Error(attempt.error)};
        }
        if (attempt.got) {
            platform::overwriteHeldFile(attempt.handle, std::to_string(platform::currentPid()));
            base::MutexLock lock(g_lockMu);
            g_lockHandle = attempt.handle;
            return {true, {}};
        }
        // Checked after the attempt, so the lock is tried at least once.
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        if (!base::sleepFor(stop, kLockRetry)) {
            return {false, {}};
        }
    }
    std::string ignored;
    std::string holder = platform::readFile(path, &ignored).value_or("");
    base::print("#### 已有终端实例在运行（pid=" + holder + "），本进程退出。\n");
    base::println("#### 如确认没有其他实例，请先结束旧进程再启动。");
    return {false, {}};
}

void releaseSingleInstanceLock() {
    base::MutexLock lock(g_lockMu);
    platform::closeHandle(g_lockHandle);
    // Without the reset, a second release would close a stale handle number.
    g_lockHandle = -1;
}

}  // namespace app
