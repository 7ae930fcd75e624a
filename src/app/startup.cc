#include <cstdlib>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "platform/platform.h"
#include "schedule/schedule.h"
#include "sysinfo/sysinfo.h"
#include "wol/wol.h"

namespace app {
namespace {

void stopSignalsAndReleaseLock() {
    platform::stopSignalListening();
    releaseSingleInstanceLock();
}

config::Config loadOrStartFresh() {
    config::Config cfg;
    if (auto err = config::loadConfig(config::configPath(), &cfg)) {
        base::print("#### 提示：未能读取 config.json（" + err.message() +
                    "），将按首次运行流程初始化。\n");
        return {};
    }
    return cfg;
}

[[noreturn]] void abortWithoutIdentity(const base::Error& err) {
    base::logLine("[Main] 初始化中止：" + err.message());
    base::logLine("[Main] 机器码是终端唯一身份标识，生成不了就无法与服务端通信。");
    base::logLine("[Main] 请检查网卡是否正常、或手工在 config.json 填写 jiqima 后重试。");
    platform::exitNow(1);
}

// Everything after the command line: lock, host facts, configuration and identity, then the
// service loop until an interrupt or termination signal.
int startTerminal(const Options& options) {
    LockResult lock = acquireSingleInstanceLock();
    if (lock.error) {
        base::logLine("[Main] 单实例锁不可用，可能在多实例下运行: " + lock.error.message());
    } else if (!lock.held) {
        return 0;  // another instance runs; the notice has been printed
    }

    const sysinfo::SysInfo info = sysinfo::collectSysInfo();
    base::print(sysinfo::startupLines(info));

    // The one configuration record; like the gateway that refers to it, it lives until the
    // process ends.
    config::Config& cfg = *new config::Config(loadOrStartFresh());
    if (auto err = config::ensureDefaults(cfg, info)) {
        abortWithoutIdentity(err);
    }

    cloud::resolveAPIBase(cfg);

    // Lives until the process ends: background uploads may still use it after the loop.
    static gateway::Gateway* const kGateway = new gateway::Gateway(cfg, info);
    gateway::Gateway& gw = *kGateway;
    gw.registerHandler(100001, wol::handleWake);
    // Like the gateway, the scheduler and its store live until the process ends.
    schedule::Scheduler& sched =
        *new schedule::Scheduler(gw, new schedule::Store(schedule::storePath()), wol::sendWakeAll);
    gw.registerHandler(100020, [&sched](gateway::Gateway&, const gateway::Command& cmd) {
        sched.handleTaskSync(cmd);
    });
    gw.registerHandler(100021, [&sched](gateway::Gateway&, const gateway::Command& cmd) {
        sched.handleTaskDelete(cmd);
    });

    auto enrolment = cloud::bootstrapFromServer(cfg, info);
    if (enrolment.error) {
        base::logLine("[Main] 初始化失败: " + enrolment.error.message());
        platform::exitNow(1);
    }

    config::printBindNotice(cfg);

    const cloud::UpdateOffer& offer = enrolment.value;
    if (offer.available && (options.autoUpdate || confirmUpdate())) {
        base::logLine("[更新] 自动更新失败: 此版本尚不支持自我更新，继续运行当前版本");
    }

    gw.uploadSysInfo();

    // From here on an interrupt or termination asks every loop to finish instead of killing
    // the process.
    std::stop_source stop;
    platform::startSignalListening([&stop] { stop.request_stop(); });

    // The loops are not awaited at the end: an execution or reconciliation under way may still
    // be talking to the API when the process ends, and the files are always whole.
    std::thread([&sched, token = stop.get_token()] { sched.runScheduleLoop(token); }).detach();
    std::thread([&sched] { sched.reconcileTasks("启动对账"); }).detach();
    std::thread([&sched, token = stop.get_token()] { sched.runReconcileLoop(token); }).detach();

    gw.run(stop.get_token());
    gw.releaseClient();

    stopSignalsAndReleaseLock();
    return 0;
}

bool environmentWantsNoColour() {
    const char* term = std::getenv("TERM");
    return (term != nullptr && std::string_view(term) == "dumb") || !platform::stdoutIsTerminal();
}

}  // namespace

bool confirmUpdate() {
    base::print("是否自动更新到新版本？(y/n)：");
    auto word = base::readWord();
    return word && (*word == "y" || *word == "Y");
}

int runGuarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const base::Fault& fault) {
        stopSignalsAndReleaseLock();
        base::logLine(fmt::format("[Main] 发生未处理错误: {}\n{}", fault.what(), fault.trace()));
    } catch (const std::exception& e) {
        stopSignalsAndReleaseLock();
        base::logLine(
            fmt::format("[Main] 发生未处理错误: {}\n{}", e.what(), platform::stackTrace()));
    }
    return 0;
}

int terminalMain(int argc, char** argv) {
    platform::ensureStandardStreams();
    base::setNoColour(environmentWantsNoColour());
    const std::string programName = argc > 0 ? argv[0] : "wol-terminal";
    ParsedCommandLine parsed =
        parseCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    switch (parsed.outcome) {
        case ParsedCommandLine::Outcome::Help:
            platform::writeAll(platform::Stream::Err, usageText(programName));
            return 0;
        case ParsedCommandLine::Outcome::Bad:
            platform::writeAll(platform::Stream::Err,
                               parsed.complaint + "\n" + usageText(programName));
            return 2;
        case ParsedCommandLine::Outcome::Run:
            break;
    }
    const Options& options = parsed.options;
    wol::setBroadcastSettings(
        {options.broadcastIface, options.broadcastAddr, options.broadcastPort});
    if (options.noColour) {
        base::setNoColour(true);
    }
    if (options.version) {
        base::print(fmt::format("wol terminal v{:.1f}\n", base::kProgramVersion));
        return 0;
    }
    return runGuarded([&] { return startTerminal(options); });
}

}  // namespace app
