#include "installer-kernel/worker_thread.h"

#include <utility>

#include "logging/log.h"

namespace InstallerKernel {

WorkerThread::WorkerThread() : state_(std::make_shared<State>()) {}

WorkerThread::~WorkerThread() {
  Interrupt();
  Join();
  std::lock_guard lock(state_->mutex);
  if (thread_.joinable()) {
    // Destroyed by its own job: nobody can await the thread any more, and the
    // job's end mark keeps the shared state alive.
    thread_.detach();
  }
}

bool WorkerThread::Start(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  if (state_->running) {
    return false;
  }
  if (thread_.joinable()) {
    // The earlier job has ended; its thread is only leaving and needs no lock.
    boost::this_thread::disable_interruption no_interruption;
    thread_.join();
  }
  state_->running = true;
  try {
    thread_ = boost::thread([state = state_, job = std::move(job)] {
      // Clears the running mark however the job ends.
      struct EndMark {
        State& state;
        ~EndMark() {
          {
            std::lock_guard lock(state.mutex);
            state.running = false;
          }
          state.ended.notify_all();
        }
      } mark{*state};
      job();
    });
  } catch (...) {
    state_->running = false;
    throw;
  }
  return true;
}

void WorkerThread::Interrupt() {
  std::lock_guard lock(state_->mutex);
  if (thread_.joinable()) {
    thread_.interrupt();
  }
}

void WorkerThread::Join() {
  std::unique_lock lock(state_->mutex);
  if (!thread_.joinable()) {
    return;
  }
  if (thread_.get_id() == boost::this_thread::get_id()) {
    LOG_ERROR("join refused: called by the job itself");
    return;
  }
  // Waiting releases the lock, so Interrupt still reaches the job meanwhile.
  state_->ended.wait(lock, [this] { return !state_->running; });
  if (thread_.joinable()) {
    // The job has ended; its thread only leaves and takes no lock, so this
    // returns promptly. No interruption point: destructors call Join.
    boost::this_thread::disable_interruption no_interruption;
    thread_.join();
  }
}

bool WorkerThread::IsRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace InstallerKernel
