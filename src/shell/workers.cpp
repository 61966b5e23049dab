/*
 * Threads share one first-in, first-out queue; with a single thread, jobs run strictly in the
 * order posted.
 */
#include "shell/workers.hpp"

namespace lmv::shell {

WorkQueue::WorkQueue(unsigned threads) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

// Blocks until the queued jobs have run, because the threads leave only when the queue is empty.
WorkQueue::~WorkQueue() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkQueue::post(std::function<void()> job) {
    {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void WorkQueue::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, so other threads can post and take jobs meanwhile.
        job();
    }
}

}  // namespace lmv::shell
