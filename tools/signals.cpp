#include "signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <system_error>

namespace quorzan::tool {

namespace {
constexpr int STOPPING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
}  // namespace

void SignalCleanup::start() {
    if (running_) return;
    sigemptyset(&watched_);
    wake_ = 0;
    for (const int sig : STOPPING_SIGNALS) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) continue;
        // Ignored (nohup, a background job): a blocked signal would still be
        // queued for sigwait, so leave it out.
        if (current.sa_handler == SIG_IGN) continue;
        sigaddset(&watched_, sig);
        if (wake_ == 0) wake_ = sig;
    }
    if (wake_ == 0) return;
    if (pthread_sigmask(SIG_BLOCK, &watched_, &old_mask_) != 0) return;
    try {
        stopping_ = false;
        thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        return;
    }
    running_ = true;
}

void SignalCleanup::watch() {
    for (;;) {
        int sig = 0;
        if (sigwait(&watched_, &sig) != 0) continue;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (!file_.empty()) unlink(file_.c_str());
        // The disposition is still the default one (the signal was never
        // caught, only waited for): raised again and unblocked in this
        // thread, it ends the process with the signal's status. The lock
        // stays held, so that nothing renames the file meanwhile.
        pthread_kill(pthread_self(), sig);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        _exit(128 + sig);  // not reached
    }
}

void SignalCleanup::stop() {
    if (!running_) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        file_.clear();
    }
    pthread_kill(thread_.native_handle(), wake_);
    thread_.join();
    running_ = false;
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace quorzan::tool
