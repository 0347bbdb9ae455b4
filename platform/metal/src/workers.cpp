// The worker threads of the software GPU.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

struct WorkerPool::Shared {
  std::mutex run_mutex;  // one run at a time
  std::mutex m;
  std::condition_variable wake, done;
  std::vector<std::thread> threads;
  std::uint64_t generation = 0;
  bool stopping = false;
  unsigned busy = 0;  // helpers still inside the current run
  void (*job)(void*, std::size_t, unsigned) = nullptr;
  void* context = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};

  void work(unsigned thread) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
      job(context, i, thread);
  }
};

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
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(s.m);
      s.wake.wait(lock, [&] { return s.stopping || s.generation != seen; });
      if (s.stopping) return;
      seen = s.generation;
    }
    s.work(thread);
    std::lock_guard lock(s.m);
    if (--s.busy == 0) s.done.notify_one();
  }
}

void WorkerPool::run(std::size_t n, void (*job)(void*, std::size_t, unsigned), void* context) {
  Shared& s = *shared_;
  std::lock_guard running(s.run_mutex);
  if (threads_ == 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) job(context, i, 0);
    return;
  }
  {
    std::lock_guard lock(s.m);
    s.job = job;
    s.context = context;
    s.n = n;
    s.next.store(0, std::memory_order_relaxed);
    s.busy = static_cast<unsigned>(s.threads.size());
    ++s.generation;
  }
  s.wake.notify_all();
  s.work(0);
  std::unique_lock lock(s.m);
  s.done.wait(lock, [&] { return s.busy == 0; });
}

}  // namespace swgpu
