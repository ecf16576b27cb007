// The parallel target's threads, started once and reused.
//
// The parallel encoder starts a thread per chunk and pass (with the target's
// small chunks, up to twice the thread count asked for, some 130) and ends
// them all before it returns. AddressSanitizer keeps a record of every thread
// that ever ran, so millions of runs would fill the fuzzer's memory limit with
// those records. The target is linked with --wrap=pthread_create and
// --wrap=pthread_join, which sends the calls of the objects linked into it
// (the encoder's) here: each worker runs on a thread of a pool that grows to
// the most workers running at once and then stays as it is. To the encoder
// nothing changes: every worker it starts runs beside the others on a thread
// of its own, and joining it waits for its end and hands back its result.
// Threads started through the C++ runtime (libFuzzer's) do not come here:
// their pthread_create call lies in a shared library.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

extern "C" int __real_pthread_create(pthread_t* handle, const pthread_attr_t* attr, void* (*body)(void*), void* arg);
extern "C" int __real_pthread_join(pthread_t handle, void** result);

namespace {

// One pool thread; it runs the worker it is given, then waits for the next.
struct Runner {
    enum class State { idle, given, done };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::idle;
    void* (*body)(void*) = nullptr;
    void* arg = nullptr;
    void* result = nullptr;
};

struct Pool {
    std::mutex mutex;
    std::vector<Runner*> all;   // every runner made; each handle given out is one of them
    std::vector<Runner*> idle;  // the runners no started worker holds
};

// Made once and never destroyed: its threads wait on it until the process
// ends.
Pool& pool() {
    static Pool* const p = new Pool;
    return *p;
}

void* serve(void* arg) {
    Runner& r = *static_cast<Runner*>(arg);
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        r.changed.wait(lock, [&] { return r.state == Runner::State::given; });
        lock.unlock();
        void* const result = r.body(r.arg);
        lock.lock();
        r.result = result;
        r.state = Runner::State::done;
        r.changed.notify_all();
    }
}

pthread_t handle_of(Runner* r) { return reinterpret_cast<pthread_t>(r); }

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* handle, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    Pool& p = pool();
    Runner* r = nullptr;
    {
        const std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.idle.empty()) {
            r = p.idle.back();
            p.idle.pop_back();
        }
    }
    if (r == nullptr) {
        // A new pool thread, made with the attributes (stack size) of the
        // start that needs it; the encoder passes the same ones every time.
        r = new Runner;
        pthread_t thread;
        if (const int err = __real_pthread_create(&thread, attr, serve, r); err != 0) {
            delete r;
            return err;
        }
        const std::lock_guard<std::mutex> lock(p.mutex);
        p.all.push_back(r);
    }
    {
        const std::lock_guard<std::mutex> lock(r->mutex);
        r->body = body;
        r->arg = arg;
        r->state = Runner::State::given;
    }
    r->changed.notify_all();
    *handle = handle_of(r);
    return 0;
}

extern "C" int __wrap_pthread_join(pthread_t handle, void** result) {
    Pool& p = pool();
    Runner* r = nullptr;
    {
        const std::lock_guard<std::mutex> lock(p.mutex);
        const auto it = std::find_if(p.all.begin(), p.all.end(), [&](Runner* x) { return handle_of(x) == handle; });
        if (it != p.all.end()) r = *it;
    }
    if (r == nullptr) return __real_pthread_join(handle, result);  // not a pool thread's handle
    {
        std::unique_lock<std::mutex> lock(r->mutex);
        r->changed.wait(lock, [&] { return r->state == Runner::State::done; });
        if (result != nullptr) *result = r->result;
        r->state = Runner::State::idle;
    }
    const std::lock_guard<std::mutex> lock(p.mutex);
    p.idle.push_back(r);
    return 0;
}
