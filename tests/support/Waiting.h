// Waiting.h - bounded waits for tests: on a condition (WaitFor), on a GLib
// context that the test iterates itself (RunUntil, RunFor, Iterate,
// CountIterations), and the byte pattern the echo tests send.
//
// Threads: RunUntil, RunFor, Iterate and CountIterations iterate `context`
// on the calling thread (null: the global default context); WaitFor only
// sleeps, so other threads must make `done` true.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace brelk::test {

// Sleeps in 1 ms steps until `done` holds or `ms` pass; the last answer of `done`.
inline bool WaitFor(const std::function<bool()> &done, int ms = 5000) {
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_usleep(1000);
  return done();
}

// Iterates `context` until `done` holds or `ms` pass; a 10 ms tick bounds
// each blocking iteration, so a condition set by another thread is seen.
inline bool RunUntil(const std::function<bool()> &done, int ms = 5000,
                     GMainContext *context = nullptr) {
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  GSource *tick = g_timeout_source_new(10);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  return done();
}

// Iterates `context` for `ms`, running whatever becomes due.
inline void RunFor(int ms, GMainContext *context = nullptr) {
  RunUntil([] { return false; }, ms, context);
}

// Exactly `n` non-blocking iterations of `context`. With a read chain on an
// always-ready device the context is never idle, so a loop "until nothing is
// ready" would not end.
inline void Iterate(int n = 1, GMainContext *context = nullptr) {
  for (int i = 0; i < n; ++i) g_main_context_iteration(context, FALSE);
}

// Blocking iterations of `context` until a timer of `ms` fires (the timer's
// own iteration included): how many there were, and how many of them
// dispatched nothing (a wake-up for nothing). For tests that an idle or a
// quiet loop does not spin.
struct Iterations {
  int all = 0;
  int empty = 0;
};
inline Iterations CountIterations(unsigned ms, GMainContext *context = nullptr) {
  bool over = false;
  GSource *stop = g_timeout_source_new(ms);
  g_source_set_callback(
      stop,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over, nullptr);
  g_source_attach(stop, context);
  Iterations counted;
  while (!over) {
    if (!g_main_context_iteration(context, TRUE)) ++counted.empty;
    ++counted.all;
  }
  g_source_unref(stop);
  return counted;
}

// `n` bytes that differ from their neighbours and from other seeds' bytes.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

}  // namespace brelk::test
