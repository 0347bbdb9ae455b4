// A benchmark's subject timed against its floor, the least that work of its
// kind costs, in the same process and the same iterations: on a shared,
// noisy machine their ratio means something where either time alone does
// not.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

namespace bench {

// Wall-clock time.
struct WallClock {
  using Point = std::chrono::steady_clock::time_point;
  static Point now() { return std::chrono::steady_clock::now(); }
  static double seconds(Point from, Point to) {
    return std::chrono::duration<double>(to - from).count();
  }
};

// Processor time of the calling thread, the kernel's time for its page
// faults included: on a shared machine wall time mostly measures the
// neighbours.
struct ThreadCpuClock {
  using Point = double;
  static Point now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  static double seconds(Point from, Point to) { return to - from; }
};

struct NoPeer {
  void operator()() const {}
};

// Runs floor, subject and a peer (another implementation of the subject's
// work, if there is one) back to back in each iteration, so that all of them
// see the same cache and frequency conditions. The iteration's own time is
// the subject's: benchmarks timed this way run on manual time.
template <class Clock = WallClock>
class FloorVersus {
 public:
  template <class Floor, class Subject, class Peer = NoPeer>
  void time(benchmark::State& state, Floor&& floor, Subject&& subject, Peer&& peer = {}) {
    const auto t0 = Clock::now();
    floor();
    const auto t1 = Clock::now();
    subject();
    const auto t2 = Clock::now();
    peer();
    const auto t3 = Clock::now();
    floor_ += Clock::seconds(t0, t1);
    subject_ += Clock::seconds(t1, t2);
    peer_ += Clock::seconds(t2, t3);
    state.SetIterationTime(Clock::seconds(t1, t2));
    ++iterations_;
  }

  double iterations() const { return iterations_; }
  // Seconds, all iterations together.
  double subject_seconds() const { return subject_; }
  // Seconds per iteration.
  double floor_mean() const { return floor_ / iterations_; }
  double subject_mean() const { return subject_ / iterations_; }
  double peer_mean() const { return peer_ / iterations_; }
  // Of the totals, not a mean of each iteration's ratio, which a single
  // iteration with a tiny floor would swing.
  double ratio() const { return subject_ / floor_; }
  double peer_ratio() const { return peer_ / floor_; }

 private:
  double floor_ = 0, subject_ = 0, peer_ = 0;
  double iterations_ = 0;
};

// The whole loop, where nothing untimed happens between iterations.
template <class Clock = WallClock, class Floor, class Subject, class Peer = NoPeer>
FloorVersus<Clock> floor_versus(benchmark::State& state, Floor&& floor, Subject&& subject,
                                Peer&& peer = {}) {
  FloorVersus<Clock> timing;
  for (auto _ : state) timing.time(state, floor, subject, peer);
  return timing;
}

}  // namespace bench
