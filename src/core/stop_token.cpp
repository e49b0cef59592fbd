/*
 * Keeps each thread's stop flag in a thread-local pointer, so a worker tests only the flag its run
 * installed; a null pointer never reports a stop.
 */
#include "core/stop_token.h"

#include "core/errors.h"

namespace snx {

namespace {
thread_local const std::atomic<bool>* t_flag = nullptr;
}

void set_thread_stop_flag(const std::atomic<bool>* flag) { t_flag = flag; }
const std::atomic<bool>* thread_stop_flag() { return t_flag; }
bool stop_requested() { return t_flag && t_flag->load(std::memory_order_relaxed); }
void stop_point() {
    if (stop_requested()) throw StopRequested("the run was stopped by the user");
}

}  // namespace snx
