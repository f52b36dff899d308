#include "base/serial_queue.h"

namespace tolvane {

SerialQueue::~SerialQueue()
{
    // The running drain holds the state; it abandons what still waits once the running
    // operation ends, so no caller resumes inside this destructor.
    _state->closed = true;
}

QCoro::Task<void> SerialQueue::drain(std::shared_ptr<State> state)
{
    if (state->running)
        co_return;
    state->running = true;
    while (!state->waiting.empty()) {
        std::unique_ptr<Job> job = std::move(state->waiting.front());
        state->waiting.pop_front();
        if (state->closed) {
            job->abandon();
            continue;
        }
        co_await job->run();
    }
    state->running = false;
}

} // namespace tolvane
