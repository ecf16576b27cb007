// Removing the temporary output file when the run is stopped by a signal.
//
// SIGINT, SIGTERM, SIGHUP and SIGPIPE are blocked in the calling thread (and
// so in every thread it creates afterwards) and taken by a thread of the
// watch's own with sigwait. When one arrives, that thread removes the file it
// was given, if any, and lets the signal end the process as it would have
// without the watch: the exit status is the signal's. A signal that was
// ignored when the watch started stays ignored and is not watched.
//
// The file is named and dropped under the watch's lock, so a signal either
// finds the temporary file and removes it, or comes after the rename that
// replaced the named file and removes nothing.
#pragma once

#include <signal.h>

#include <mutex>
#include <string>
#include <thread>

namespace quorzan::tool {

class SignalCleanup {
public:
    SignalCleanup() = default;
    SignalCleanup(const SignalCleanup&) = delete;
    SignalCleanup& operator=(const SignalCleanup&) = delete;
    ~SignalCleanup() { stop(); }

    // Blocks the signals and starts the watching thread. When no thread can
    // be started the signals are left as they were: the run goes on
    // unwatched.
    void start();

    // Runs f(file) under the lock and returns what it returns: f sets file
    // to the file to remove when a signal comes (created under the lock, so
    // that no signal comes between its creation and its naming), or clears
    // it (after the rename that makes it the named file, or its removal).
    template <class F>
    auto with_file(F&& f) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return f(file_);
    }

    // Ends the watching thread and restores the signal mask; a watched signal
    // that came meanwhile is then delivered as usual.
    void stop();

private:
    void watch();

    std::mutex mutex_;
    std::string file_;
    bool stopping_ = false;
    bool running_ = false;
    sigset_t watched_{};
    sigset_t old_mask_{};
    int wake_ = 0;  // a watched signal, sent to the thread to end it
    std::thread thread_;
};

}  // namespace quorzan::tool
