// Workers.h - host threads of the fuzzer, each with a GLib main context of its
// own pushed as its thread-default context: a buffered mode switched on there
// gets its completions delivered there, and only while that thread iterates it.
//
// The main thread hands a worker one job at a time (Run waits for it, Post does
// not) under the worker's mutex, so everything a job reads or writes is
// ordered against the main thread by that mutex.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brelk::fuzz {

class Worker {
 public:
  Worker() : context_(g_main_context_new()) {
    thread_ = std::thread([this] { Body(); });
  }
  ~Worker() {
    if (thread_.joinable()) Retire(true);
  }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  GMainContext *Context() const { return context_; }

  // Runs `job` on the worker and waits for it.
  void Run(std::function<void()> job) {
    Post(std::move(job));
    Wait();
  }
  // Starts `job` on the worker; Wait() ends it. One job at a time.
  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  // Iterates the worker's context `n` times without blocking, on the worker.
  void Iterate(int n) {
    Run([this, n] {
      for (int i = 0; i < n; ++i) g_main_context_iteration(context_, FALSE);
    });
  }

  // Ends the thread. With `unrefContext` the context goes with it (GLib then
  // destroys the sources attached to it); otherwise the caller gets the
  // context, which nothing iterates any more, and unrefs it later.
  GMainContext *Retire(bool unrefContext) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    thread_.join();
    GMainContext *context = context_;
    context_ = nullptr;
    if (unrefContext) {
      g_main_context_unref(context);
      return nullptr;
    }
    return context;
  }

 private:
  void Body() {
    g_main_context_push_thread_default(context_);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || (job_ && !done_); });
      if (quit_ && !(job_ && !done_)) break;
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
    lock.unlock();
    g_main_context_pop_thread_default(context_);
  }

  GMainContext *context_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // guarded by mu_
  bool done_ = true;           // guarded by mu_
  bool quit_ = false;          // guarded by mu_
};

}  // namespace brelk::fuzz
