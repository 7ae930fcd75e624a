#include <atomic>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/features.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "platform/platform.h"
#include "schedule/schedule.h"
#include "sysinfo/sysinfo.h"
#include "update/update.h"

namespace app {
namespace {

config::Config loadOrStartFresh() {
    config::Config cfg;
    if (auto err = config::loadConfig(config::configPath(), &cfg)) {
        base::print("#### 提示：未能读取 config.json（" + err.message() +
                    "），将按首次运行流程初始化。\n");
        return {};
    }
    return cfg;
}

constexpr std::chrono::seconds kFirstStartRetry{1};
constexpr std::chrono::seconds kLongestStartRetry{300};

int abortWithoutIdentity(const base::Error& err) {
    base::logLine("[Main] 初始化中止：" + err.message());
    base::logLine("[Main] 机器码是终端唯一身份标识，生成不了就无法与服务端通信。");
    base::logLine("[Main] 请检查网卡是否正常、或手工在 config.json 填写 jiqima 后重试。");
    return 1;
}

// The running terminal: owns the gateway's parts, the schedule and its store, the wake command
// and every thread they start, and runs the one stop sequence. Anything that wants the process
// to end (a stop signal, the service's unbound answer) asks through the stop source.
class Terminal {
  public:
    Terminal(const Options& options, std::stop_source stop,
             gateway::ClientFactory brokerFactory = {})
        : options_(options),
          stop_(std::move(stop)),
          brokerFactory_(std::move(brokerFactory)),
          downloader_(stop_.get_token()) {}
    // A fault unwinding through here gets its own line at the top; no final line before it.
    ~Terminal() { finish(std::uncaught_exceptions() == 0); }

    // Start-up, then the connection loop until the stop; returns the exit status.
    int run();

  private:
    int startUp();
    // Ends the process with `status` after the orderly stop, `lastWords` printed last; from any
    // thread, once.
    void endProcess(int status, std::function<void()> lastWords) {
        {
            base::MutexLock lock(endMu_);
            if (endRequested_) {
                return;
            }
            endRequested_ = true;
            lastWords_ = std::move(lastWords);
        }
        exitStatus_ = status;
        stop_.request_stop();
    }
    bool stopping() const { return stop_.stop_requested(); }
    // For a thread that cannot go on after a fault (the schedule loop, the update's self-check):
    // the orderly stop with status 1, unless the stop has begun.
    std::function<void()> stopAfterFault() {
        return [this] {
            if (!finished_) {
                endProcess(1, nullptr);
            }
        };
    }
    // `info` are the facts start-up printed: the first upload sends them as they are, so the
    // processor load is sampled once at start.
    void createServices(const config::Config& cfg, const sysinfo::SysInfo& info);
    // The stop sequence: no more commands, the loops and background work joined, the offline
    // status, disconnect, the final line (or the last words of an end a module asked for), the
    // lock. Runs once.
    int finish(bool closingLines = true);

    const Options& options_;
    std::stop_source stop_;
    gateway::ClientFactory brokerFactory_;  // empty: the gateway's own
    cloud::CurlDownloader downloader_;      // the update's, ended by the stop
    std::atomic<int> exitStatus_{0};
    base::Mutex endMu_;
    bool endRequested_ GUARDED_BY(endMu_) = false;
    std::function<void()> lastWords_ GUARDED_BY(endMu_);
    InstanceLock lock_;
    bool loopRan_ = false;
    std::atomic<bool> finished_{false};  // the stop has begun: a fault asks for nothing more
    std::unique_ptr<gateway::Gateway> gateway_;
    schedule::ScheduleFile scheduleRead_;  // read while start-up samples the load
    std::unique_ptr<Features> features_;   // the commands' features
};

int Terminal::run() {
    const int status = startUp();
    finish();
    return status != 0 ? status : exitStatus_.load();
}

void Terminal::createServices(const config::Config& cfg, const sysinfo::SysInfo& info) {
    gateway::Seams seams;
    seams.stop = stop_.get_token();
    if (brokerFactory_) {
        seams.factory = brokerFactory_;
    }
    seams.collect = [info, fresh = std::make_shared<std::atomic<bool>>(true),
                     stop = stop_.get_token()] {
        return fresh->exchange(false) ? info
                                      : sysinfo::collectSysInfo("/", std::chrono::seconds(1), stop);
    };
    gateway_ = std::make_unique<gateway::Gateway>(
        cfg,
        [this](int status, std::function<void()> lastWords) {
            endProcess(status, std::move(lastWords));
        },
        std::move(seams));
    update::Seams updateSeams;
    updateSeams.downloader = &downloader_;
    features_ = std::make_unique<Features>(FeatureParts{
        gateway_->config,
        gateway_->api,
        gateway_->connection,
        gateway_->sync,
        gateway_->router.replier(),
        base::systemClock(),
        {options_.broadcastIface, options_.broadcastAddr, options_.broadcastPort},
        schedule::storePath(),
        std::move(scheduleRead_),
        std::move(updateSeams),
        stopAfterFault(),
    });
    gateway_->connection.setBeforeReconnect([this] { features_->hub->closeAll("MQTT重连"); });
    gateway_->connection.setAfterCommandSubscription(
        [this] { features_->updater->commandTopicSubscribed(); });
    gateway_->sync.setAfterUpload([this] { features_->updater->completeSelfCheck(); });
    features_->registerWith(gateway_->router);
}

// Everything after the command line up to the connection loop. A stop request between two
// steps (or inside one: console reads and API calls give up) ends start-up quietly.
int Terminal::startUp() {
    LockResult lock = acquireSingleInstanceLock(stop_.get_token());
    if (lock.folderUnusable) {
        base::logLine("[Main] 启动失败：" + lock.error.message());
        return 1;
    }
    if (lock.error) {
        base::logLine("[Main] 单实例锁不可用，可能在多实例下运行: " + lock.error.message());
    } else if (!lock.lock.held()) {
        return 0;  // another instance runs (the notice has been printed), or a stop came first
    }
    lock_ = std::move(lock.lock);
    if (stopping()) {
        return 0;
    }

    sysinfo::SysInfo info;
    {
        // The schedule file is read during the load sample's second: a large one then costs
        // the start-up nothing. Nothing else writes it while the lock is held.
        std::jthread reader([this] {
            base::catchFaults("定时任务", "", [this] {
                scheduleRead_ = schedule::readScheduleFile(
                    schedule::storePath(), schedule::kMaxScheduleFileBytes, stop_.get_token());
            });
        });
        info = sysinfo::collectSysInfo("/", std::chrono::seconds(1), stop_.get_token());
    }
    if (stopping()) {
        return 0;  // the sample was cut short: its lines would be missing the load
    }
    base::print(sysinfo::startupLines(info));
    if (update::checkUpdateWatchdog()) {
        return 1;  // the earlier program is back but could not be started in this one's place
    }

    config::Config cfg = loadOrStartFresh();
    if (auto err = config::ensureDefaults(cfg, info)) {
        return abortWithoutIdentity(err);
    }
    cloud::resolveApiBase(cfg, stop_.get_token());
    if (stopping()) {
        return 0;
    }

    createServices(cfg, info);

    // Enrolment signs each request with `cfg` as it is then.
    cloud::SignedApi enrolApi([&cfg] { return cfg; }, base::systemClock(), stop_.get_token());
    auto enrolment = cloud::bootstrapFromServer(cfg, info, enrolApi);
    // A bound terminal keeps its schedule while the service is away (a PC that boots before its
    // router, or during an outage) and tries again with growing pauses.
    const bool bound = !cfg.user.empty() && !cfg.machineCode.empty() && !cfg.terminalSecret.empty();
    for (auto pause = kFirstStartRetry;
         enrolment.error.kind() == base::ErrorKind::ServiceAway && bound && !stopping();
         pause = std::min(pause * 2, kLongestStartRetry)) {
        if (!loopRan_) {
            base::logLine("[Main] 服务端暂不可达，先按本地保存的定时任务运行。");
            features_->scheduler->startLocal();
            loopRan_ = true;
        }
        base::logLine(fmt::format("[Main] 初始化失败: {}，{} 后重试 ...", enrolment.error.message(),
                                  base::goDuration(pause)));
        if (!base::sleepFor(stop_.get_token(), pause)) {
            break;
        }
        cloud::resolveApiBase(cfg, stop_.get_token());
        // The local schedule's reports go to the base found now too.
        gateway_->config.change(
            [&](config::Config& live) { live.resolvedApiBase = cfg.resolvedApiBase; });
        enrolment = cloud::bootstrapFromServer(cfg, info, enrolApi);
    }
    if (stopping()) {
        return 0;
    }
    if (enrolment.error) {
        if (enrolment.error.kind() != base::ErrorKind::NoInput) {
            base::logLine("[Main] 初始化失败: " + enrolment.error.message());
        }
        return 1;
    }
    gateway_->config.replace(cfg);

    config::printBindNotice(cfg);

    const cloud::UpdateOffer& offer = enrolment.value;
    // An offer of the program that runs already is let go before anything is asked or
    // downloaded: taken, it would come back at every start.
    const std::optional<std::string> notTaken =
        offer.available ? features_->updater->offerNotTaken(offer) : std::nullopt;
    if (notTaken) {
        base::logLine("[更新] 不更新：" + *notTaken);
    } else if (offer.available && (options_.autoUpdate || confirmUpdate())) {
        if (auto err = features_->updater->selfUpdate(offer.url, offer.sha256, offer.size,
                                                      offer.version)) {
            base::logLine("[更新] 自动更新失败: " + err.message());
        }
    }
    if (stopping()) {
        return 0;
    }

    gateway_->sync.uploadSysInfo();
    if (stopping()) {
        return exitStatus_;  // the service may have answered that the terminal is unbound
    }

    features_->scheduler->start();
    features_->updater->startSelfCheck();
    loopRan_ = true;
    gateway_->connection.run(stop_.get_token());
    return exitStatus_;
}

int Terminal::finish(bool closingLines) {
    if (finished_) {
        return exitStatus_;
    }
    finished_ = true;
    stop_.request_stop();
    if (gateway_) {
        gateway_->connection.beginStop();
        gateway_->router.stop();
    }
    if (features_) {
        features_->updater->stop();
        features_->scheduler->stop();
    }
    std::function<void()> lastWords;
    {
        base::MutexLock lock(endMu_);
        lastWords = std::move(lastWords_);
    }
    if (features_) {
        features_->hub->stop(lastWords ? "终端已解绑" : "终端退出");
    }
    if (gateway_) {
        gateway_->sync.stop();
        // Also for an end the service asked for: the orderly disconnect cancels the will, so the
        // offline status is published here.
        gateway_->connection.goOffline();
    }
    if (closingLines && lastWords) {
        lastWords();
    } else if (closingLines && loopRan_) {
        base::logLine("[MQTT] 终端已停止运行。");
    }
    lock_.release();
    return exitStatus_;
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
        platform::stopSignalListening();
        base::logLine(fmt::format("[Main] 发生未处理错误: {}\n{}", fault.what(), fault.trace()));
    } catch (const std::exception& e) {
        platform::stopSignalListening();
        base::logLine(
            fmt::format("[Main] 发生未处理错误: {}\n{}", e.what(), platform::stackTrace()));
    }
    return 1;  // a failure, so a service manager starts the terminal again
}

int terminalMain(int argc, char** argv, gateway::ClientFactory brokerFactory) {
    platform::ensureStandardStreams();
    platform::settleTimeZone();
    platform::rememberArguments(argc, argv);
    // Signals are ours from the first moment (also when the terminal was started with them
    // ignored, as a script's background job is): each asks for the one orderly stop, cutting
    // console reads and API calls short.
    std::stop_source stop;
    platform::startSignalListening([stop]() mutable {
        base::catchFaults("Main", "", [&] {
            stop.request_stop();
            platform::interruptConsoleInput();
        });
    });
    const int status = runCommandLine(argc, argv, stop, std::move(brokerFactory));
    platform::stopSignalListening();
    return status;
}

int runCommandLine(int argc, char** argv, std::stop_source stop,
                   gateway::ClientFactory brokerFactory) {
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
    if (options.version) {
        base::print(fmt::format("wol terminal v{:.1f}\n", base::kProgramVersion));
        return 0;
    }
    return runGuarded([&] { return Terminal(options, stop, std::move(brokerFactory)).run(); });
}

}  // namespace app
