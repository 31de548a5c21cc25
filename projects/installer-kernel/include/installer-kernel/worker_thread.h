#pragma once
// One background worker at a time for an object that runs a long job off the
// caller's thread (the scenario detector and the scenario executor): a start
// while the job still runs is refused, the job can be interrupted at its
// interruption points, and any thread may wait for it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/thread/thread.hpp>

namespace InstallerKernel {

class WorkerThread {
 public:
  WorkerThread();
  // Interrupts a running job and waits for it.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs job on a new thread. Returns false, and starts nothing, while the
  // job started before still runs. Throws boost::thread_resource_error when
  // no thread can be created.
  bool Start(std::function<void()> job);
  // Asks the running job to stop at its next interruption point (it then
  // sees boost::thread_interrupted); does not wait. Nothing when no job runs.
  void Interrupt();
  // Waits until no job runs. Called on the job's own thread, it returns at
  // once: a thread cannot await itself.
  void Join();
  bool IsRunning() const;

 private:
  // Shared with the job's thread, which clears the running mark on its way
  // out even if this object is gone by then.
  struct State {
    std::mutex mutex;  // guards running and the thread object below
    std::condition_variable ended;
    bool running = false;
  };
  std::shared_ptr<State> state_;
  boost::thread thread_;
};

}  // namespace InstallerKernel
