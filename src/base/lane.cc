// A lane is a thread with its own queue, mutex and condition variable. Jobs are taken one at a
// time; the lock is never held while a job runs, so a job may post to its own lane. A job that
// fails with a fault is logged and left; the lane goes on with the next.
#include <algorithm>
#include <utility>

#include "base/base.h"

namespace base {

Lane::Lane() = default;

Lane::~Lane() {
    stop();
}

void Lane::post(std::function<void()> job) {
    {
        MutexLock lock(mu_);
        if (stopping_) {
            return;
        }
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { runJobs(); });
            threadId_ = thread_.get_id();
        }
    }
    changed_.notify_all();
}

void Lane::drain() {
    MutexLock lock(mu_);
    changed_.wait(mu_.native(),
                  [this]() REQUIRES(mu_) { return stopping_ || (jobs_.empty() && !busy_); });
}

void Lane::stopSoon() {
    std::deque<std::function<void()>> dropped;  // destroyed outside the lock
    {
        MutexLock lock(mu_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    changed_.notify_all();
}

void Lane::stop() {
    stopSoon();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Lane::runJobs() {
    for (;;) {
        std::function<void()> job;
        {
            MutexLock lock(mu_);
            busy_ = false;
            changed_.notify_all();
            changed_.wait(mu_.native(),
                          [this]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
        }
        catchFaults("Lane", "（该任务已放弃，终端继续运行）", job);
    }
}

ByteBudget::Take ByteBudget::take(std::size_t bytes) {
    MutexLock lock(mu_);
    if (bytes <= limit_ - std::min(held_, limit_)) {
        held_ += bytes;
        return Take::Fits;
    }
    return std::exchange(dropping_, true) ? Take::Dropped : Take::FirstDrop;
}

void ByteBudget::give(std::size_t bytes) {
    MutexLock lock(mu_);
    held_ -= std::min(bytes, held_);
    if (held_ <= limit_ / 2) {
        dropping_ = false;
    }
}

}  // namespace base
