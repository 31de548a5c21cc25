// The one-job-at-a-time worker thread of the detector and the executor. A
// deadlock between Join and Interrupt shows as the test's timeout.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "installer-kernel/worker_thread.h"
#include "logging/log_capture.h"

namespace {

using InstallerKernel::WorkerThread;

// A flag one thread raises and others wait for.
class Signal {
 public:
  // Notifies under the lock: a waiter may destroy the signal once it returns.
  void Raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// A job that waits at an interruption point until it is interrupted.
struct InterruptibleJob {
  Signal entered;
  std::atomic<bool> interrupted{false};
  std::atomic<bool> left{false};
  void operator()() {
    entered.Raise();
    try {
      boost::this_thread::sleep_for(boost::chrono::minutes(10));
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
      left = true;
      throw;  // as the worker threads' bodies may let it out
    }
    left = true;
  }
};

TEST(WorkerThreadTest, ASecondStartWhileTheJobRunsIsRefusedAndALaterOneRuns) {
  WorkerThread worker;
  EXPECT_FALSE(worker.IsRunning());
  worker.Interrupt();  // nothing to stop or await yet
  worker.Join();

  std::atomic<int> runs{0};
  Signal entered;
  Signal release;
  ASSERT_TRUE(worker.Start([&] {
    ++runs;
    entered.Raise();
    release.Wait();
  }));
  entered.Wait();
  EXPECT_TRUE(worker.IsRunning());
  std::atomic<bool> second_ran{false};
  EXPECT_FALSE(worker.Start([&] { second_ran = true; }));
  release.Raise();
  worker.Join();
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(second_ran);

  // The first job has ended: a new start runs again, on a new thread.
  ASSERT_TRUE(worker.Start([&] { ++runs; }));
  worker.Join();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(second_ran);
}

TEST(WorkerThreadTest, InterruptReachesAWaitingJobAndJoinThenReturns) {
  WorkerThread worker;
  InterruptibleJob job;
  ASSERT_TRUE(worker.Start([&] { job(); }));
  job.entered.Wait();
  worker.Interrupt();
  worker.Join();
  EXPECT_TRUE(job.interrupted);
  EXPECT_FALSE(worker.IsRunning());
  worker.Join();  // a second Join has nothing left to await
  worker.Interrupt();  // nor has an Interrupt after the end anything to stop
}

TEST(WorkerThreadTest, JoinsOnOtherThreadsLetAnInterruptThroughAndReturnAfterTheJob) {
  WorkerThread worker;
  InterruptibleJob job;
  ASSERT_TRUE(worker.Start([&] { job(); }));
  job.entered.Wait();
  // Two threads wait for the job while a third interrupts it: the waits must
  // neither block the interrupt nor return before the job has left.
  Signal joining;
  std::atomic<int> returned_early{0};
  auto join = [&] {
    joining.Raise();
    worker.Join();
    if (!job.left) {
      ++returned_early;
    }
  };
  std::thread first(join);
  std::thread second(join);
  std::thread interrupter([&] {
    joining.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let Join reach its wait
    worker.Interrupt();
  });
  first.join();
  second.join();
  interrupter.join();
  EXPECT_TRUE(job.interrupted);
  EXPECT_EQ(returned_early, 0);
  EXPECT_FALSE(worker.IsRunning());
}

TEST(WorkerThreadTest, DestroyingAWorkerWithARunningJobInterruptsAndAwaitsIt) {
  auto worker = std::make_unique<WorkerThread>();
  InterruptibleJob job;
  ASSERT_TRUE(worker->Start([&] { job(); }));
  job.entered.Wait();
  worker.reset();
  EXPECT_TRUE(job.interrupted);
  EXPECT_TRUE(job.left);
}

TEST(WorkerThreadTest, TheJobMayJoinAndDestroyItsOwnWorker) {
  Logging::Testing::LogCapture log;
  auto worker = std::make_unique<WorkerThread>();
  Signal done;
  std::atomic<bool> joined{false};
  ASSERT_TRUE(worker->Start([&] {
    // A thread cannot await itself: refused at once, nothing thrown.
    worker->Join();
    joined = true;
    worker.reset();
    done.Raise();
  }));
  done.Wait();
  EXPECT_TRUE(joined);
  EXPECT_FALSE(worker);
  EXPECT_TRUE(log.Contains("join refused: called by the job itself")) << log.Text();
}

}  // namespace
