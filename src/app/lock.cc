#include "app/app.h"
#include "platform/platform.h"

namespace app {
namespace {

constexpr auto kLockWait = std::chrono::seconds(15);
constexpr auto kLockRetry = std::chrono::milliseconds(200);

std::string lockPathFor(const std::string& program) {
    return config::stateFileIn(platform::parentDirectory(platform::resolveLinks(program)),
                               config::kInstanceLockFile);
}

}  // namespace

LockResult acquireSingleInstanceLock(std::stop_token stop) {
    std::string err;
    std::string program = platform::programPath(&err);
    if (program.empty()) {
        return {{}, base::Error("获取可执行文件路径失败: " + err)};
    }
    const std::string path = lockPathFor(program);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        platform::LockAttempt attempt = platform::lockFileExclusive(path);
        if (attempt.notWritable) {
            return {{},
                    base::Error("程序目录 " + platform::parentDirectory(path) + " 不可写（" +
                                attempt.error + "），终端无法保存配置与定时任务"),
                    true};
        }
        if (!attempt.error.empty()) {
            return {{}, base::Error(attempt.error)};
        }
        if (attempt.got) {
            platform::overwriteHeldFile(attempt.handle, std::to_string(platform::currentPid()));
            return {InstanceLock(attempt.handle), {}};
        }
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        if (!base::sleepFor(stop, kLockRetry)) {
            return {};
        }
    }
    std::string ignored;
    std::string holder = platform::readFile(path, &ignored).value_or("");
    base::print("#### 已有终端实例在运行（pid=" + holder + "），本进程退出。\n");
    base::println("#### 如确认没有其他实例，请先结束旧进程再启动。");
    return {};
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

void InstanceLock::release() {
    if (handle_ >= 0) {
        platform::closeHandle(handle_);
        handle_ = -1;
    }
}

}  // namespace app
