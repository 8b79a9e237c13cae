// StoppableThread: the stop and the restart that the library's and the
// device's background threads share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qvd/protocol/stoppable_thread.h"

namespace qvd::proto {
namespace {

struct Worker {
  std::mutex mu;
  std::condition_variable wake;
  StoppableThread thread;
  int runs = 0;
};

TEST(StoppableThread, StopWakesTheWaitAndNoneStartsAfterIt) {
  Worker w;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    EXPECT_FALSE(w.thread.running());
    ASSERT_TRUE(w.thread.Start([&w] {
      std::unique_lock<std::mutex> held(w.mu);
      ++w.runs;
      w.wake.wait(held, [&w] { return w.thread.stopping(); });
    }));
    EXPECT_TRUE(w.thread.running());
  }
  w.thread.Stop(w.mu, w.wake);  // returns only once the wait has seen it
  std::lock_guard<std::mutex> lock(w.mu);
  EXPECT_EQ(w.runs, 1);
  EXPECT_TRUE(w.thread.stopping());
  EXPECT_FALSE(w.thread.running());
  EXPECT_FALSE(w.thread.Start([] {}));
}

TEST(StoppableThread, AThreadThatReturnedIsFollowedByANewOne) {
  Worker w;
  for (int i = 1; i <= 2; ++i) {
    std::unique_lock<std::mutex> lock(w.mu);
    ASSERT_TRUE(w.thread.Start([&w] {
      std::lock_guard<std::mutex> held(w.mu);
      ++w.runs;
      w.wake.notify_all();
    }));
    // Its run done, the thread returns without the mutex: the next Start
    // may join it under the mutex.
    ASSERT_TRUE(w.wake.wait_for(lock, std::chrono::seconds(10), [&] { return w.runs == i; }));
  }
  w.thread.Stop(w.mu, w.wake);
  std::lock_guard<std::mutex> lock(w.mu);
  EXPECT_EQ(w.runs, 2);
}

TEST(StoppableThread, StopOnTheThreadItselfLetsItGo) {
  auto w = std::make_shared<Worker>();
  std::atomic<bool> stopped{false};
  {
    std::lock_guard<std::mutex> lock(w->mu);
    ASSERT_TRUE(w->thread.Start([w, &stopped] {
      {
        std::lock_guard<std::mutex> held(w->mu);
        EXPECT_TRUE(w->thread.current());
      }
      w->thread.Stop(w->mu, w->wake);  // would deadlock if it joined itself
      stopped = true;
    }));
    EXPECT_FALSE(w->thread.current());
  }
  for (int i = 0; i < 10000 && !stopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(stopped);
  std::lock_guard<std::mutex> lock(w->mu);
  EXPECT_FALSE(w->thread.running());
}

}  // namespace
}  // namespace qvd::proto
