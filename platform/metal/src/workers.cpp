// The worker threads of the software GPU.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "raster.hpp"
#include "swgpu/gpu.hpp"

namespace swgpu {

namespace {

// More threads than this gain nothing on frames of the sizes we show, and
// each costs a stack.
constexpr unsigned kMostThreads = 64;
std::atomic<unsigned> g_default_threads{0};

}  // namespace

unsigned default_gpu_threads() {
  if (const unsigned chosen = g_default_threads.load()) return chosen;
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMostThreads);
}

void set_default_gpu_threads(unsigned threads) {
  g_default_threads = std::min(threads, kMostThreads);
}

// A run hands out its jobs by ticket: the run's number in the upper half,
// the next job in the lower. A helper that wakes late, after its run has
// ended, sees another number and takes nothing, so the caller waits only
// for jobs, never for helpers the system has not scheduled yet.
//
// A frame is a quick succession of runs (a batch of triangles each). Waking
// a sleeping thread costs tens of microseconds here, as does being woken
// when the last job is done, which for a dozen runs a frame was a third of
// its time; so a thread that runs out of jobs watches for the next run, or
// for the end of its own, a little while before it sleeps.
struct WorkerPool::Shared {
  using Job = void (*)(void*, std::size_t, unsigned);
  std::mutex run_mutex;  // one run at a time
  std::mutex m;
  std::condition_variable wake;
  std::vector<std::thread> threads;
  unsigned sleepers = 0;  // under m
  std::atomic<bool> stopping{false};
  // The run being handed out: its fields are stored before its number.
  std::atomic<std::uint32_t> generation{0};
  std::atomic<Job> job{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::uint32_t> n{0};
  std::atomic<std::uint64_t> ticket{0};
  std::atomic<std::uint32_t> completed{0};

  void work(std::uint32_t run, Job f, void* c, std::uint32_t count, unsigned thread) {
    for (;;) {
      std::uint64_t t = ticket.load(std::memory_order_acquire);
      do {
        if (static_cast<std::uint32_t>(t >> 32) != run || static_cast<std::uint32_t>(t) >= count)
          return;
      } while (!ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel));
      f(c, static_cast<std::uint32_t>(t), thread);
      if (completed.fetch_add(1, std::memory_order_acq_rel) + 1 == count) completed.notify_all();
    }
  }
};

namespace {

// How long a thread out of jobs keeps watching before it sleeps: a few
// runs' worth of the gaps between them, little against a frame.
constexpr auto kWatch = std::chrono::microseconds(200);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether `done` became true within the watching time.
template <class Done>
bool watch(Done done) {
  const auto until = std::chrono::steady_clock::now() + kWatch;
  for (unsigned spins = 1;; ++spins) {
    if (done()) return true;
    relax();
    if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
  }
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads)
    : threads_(std::clamp(threads, 1u, kMostThreads)),
      shared_(std::make_unique<Shared>()),
      scratch_(std::make_unique<Scratch>()) {
  start();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(shared_->m);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  for (std::thread& t : shared_->threads) t.join();
}

// Threads start with the pool, while the caller still prepares its first
// frame; a thread the system refuses leaves the pool smaller.
void WorkerPool::start() {
  for (unsigned i = 1; i < threads_; ++i) {
    try {
      shared_->threads.emplace_back([this, i] { serve(i); });
    } catch (const std::system_error&) {
      break;
    }
  }
  threads_ = static_cast<unsigned>(shared_->threads.size()) + 1;
}

void WorkerPool::serve(unsigned thread) {
  Shared& s = *shared_;
  std::uint32_t seen = 0;
  auto news = [&] {
    return s.stopping.load(std::memory_order_relaxed) ||
           s.generation.load(std::memory_order_acquire) != seen;
  };
  for (;;) {
    if (!watch(news)) {
      std::unique_lock lock(s.m);
      ++s.sleepers;
      s.wake.wait(lock, news);
      --s.sleepers;
    }
    if (s.stopping.load(std::memory_order_relaxed)) return;
    // Fields read after the number may already be a later run's; its
    // tickets then carry another number, and nothing is taken.
    seen = s.generation.load(std::memory_order_acquire);
    s.work(seen, s.job.load(std::memory_order_relaxed), s.context.load(std::memory_order_relaxed),
           s.n.load(std::memory_order_relaxed), thread);
  }
}

void WorkerPool::run(std::size_t n, void (*job)(void*, std::size_t, unsigned), void* context) {
  Shared& s = *shared_;
  std::lock_guard running(s.run_mutex);
  if (threads_ == 1 || n <= 1 || n > UINT32_MAX) {
    for (std::size_t i = 0; i < n; ++i) job(context, i, 0);
    return;
  }
  const auto count = static_cast<std::uint32_t>(n);
  const std::uint32_t run = s.generation.load(std::memory_order_relaxed) + 1;
  s.job.store(job, std::memory_order_relaxed);
  s.context.store(context, std::memory_order_relaxed);
  s.n.store(count, std::memory_order_relaxed);
  s.completed.store(0, std::memory_order_relaxed);
  s.ticket.store(std::uint64_t{run} << 32, std::memory_order_release);
  s.generation.store(run, std::memory_order_release);
  {
    // Under the lock, so that a thread going to sleep either sees the new
    // number or is already waiting for this call.
    std::lock_guard lock(s.m);
    if (s.sleepers > 0) s.wake.notify_all();
  }
  s.work(run, job, context, count, 0);
  auto finished = [&] { return s.completed.load(std::memory_order_acquire) == count; };
  if (watch(finished)) return;
  for (std::uint32_t done; (done = s.completed.load(std::memory_order_acquire)) != count;)
    s.completed.wait(done, std::memory_order_acquire);
}

}  // namespace swgpu
