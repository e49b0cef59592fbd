#pragma once
// Cooperative stop of a run. The driver installs its stop flag for the worker thread;
// code on that thread calls stop_point() where stopping is safe (before each file, each
// model run, each inference batch and each stem write). stop_point() throws
// StopRequested, which the driver catches and ends the run quietly.

#include <atomic>

namespace snx {

// Installs (or with nullptr removes) the flag tested by stop_point() on this thread.
void set_thread_stop_flag(const std::atomic<bool>* flag);
const std::atomic<bool>* thread_stop_flag();
// True when a stop was requested for the run on this thread.
bool stop_requested();
// Throws StopRequested when a stop was requested.
void stop_point();

// RAII installation for a worker thread or a helper thread of the same run.
class ScopedStopFlag {
public:
    explicit ScopedStopFlag(const std::atomic<bool>* flag) : previous_(thread_stop_flag()) {
        set_thread_stop_flag(flag);
    }
    ~ScopedStopFlag() { set_thread_stop_flag(previous_); }
    ScopedStopFlag(const ScopedStopFlag&) = delete;
    ScopedStopFlag& operator=(const ScopedStopFlag&) = delete;

private:
    const std::atomic<bool>* previous_;
};

}  // namespace snx
