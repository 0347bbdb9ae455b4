#include "compiler_run.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "embedded_headers.hpp"
#include "swgpu/gpu.hpp"

extern char** environ;

namespace swgpu {
namespace {

constexpr std::size_t kMaxErrorText = 64 * 1024;
std::atomic<std::uint64_t> g_compiler_runs{0};

enum class RunResult { succeeded, failed, timed_out, not_started };

std::vector<char*> argument_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// What the supervising child needs, made before the fork: after it only
// async-signal-safe calls are made.
struct Spawn {
  const char* path;
  char* const* argv;
  int work, log, null, alive, report;
};

// The compiler itself: in the work folder, so no path of ours reaches it.
[[noreturn]] void exec_compiler(const Spawn& s) {
  ::dup2(s.null, 0);
  ::dup2(s.log, 1);
  ::dup2(s.log, 2);
  if (::fchdir(s.work) == 0) ::execve(s.path, s.argv, environ);
  ::_exit(127);
}

// The supervising child leads the compiler's process group and adopts
// whatever the compiler leaves behind. It reports the compiler's status when
// the compiler ends; then, or as soon as we are gone (the pipe we hold
// closes), it kills the whole group, itself included.
// Closes every descriptor above the standard three except those of `s`:
// the supervisor and the compiler hold no file of ours, and above all no end
// of another compile's pipe, which would keep that supervisor waiting.
void close_all_but(const Spawn& s) {
  int keep[] = {s.work, s.log, s.null, s.alive, s.report};
  constexpr int n = sizeof keep / sizeof keep[0];
  for (int i = 1; i < n; ++i)  // insertion sort: no allocation after fork
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  unsigned from = 3;
  for (const int fd : keep) {
    if (fd >= 0 && static_cast<unsigned>(fd) > from) ::close_range(from, fd - 1, 0);
    if (fd >= 0 && static_cast<unsigned>(fd) >= from) from = fd + 1;
  }
  ::close_range(from, ~0U, 0);
}

[[noreturn]] void supervise(const Spawn& s) {
  close_all_but(s);
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t compiler = ::fork();
  if (compiler == 0) exec_compiler(s);
  int status = -1;
  for (int pause_ms = 1; compiler > 0;) {
    pollfd parent{s.alive, POLLIN, 0};
    if (::poll(&parent, 1, pause_ms) > 0) break;  // we are gone
    if (::waitpid(compiler, &status, WNOHANG) == compiler) {
      if (::write(s.report, &status, sizeof status) != sizeof status) status = -1;
      break;
    }
    pause_ms = pause_ms < 20 ? pause_ms * 2 : 20;
  }
  ::kill(0, SIGKILL);
  ::_exit(127);
}

// The compiler's wait status as the supervisor reported it, or nothing
// when the time ran out or the supervisor ended without a report.
std::optional<int> wait_for_report(int report, std::chrono::steady_clock::time_point deadline,
                                   bool& timed_out) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{report, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    timed_out = ready == 0;
    int status = 0;
    if (ready <= 0 || ::read(report, &status, sizeof status) != sizeof status) return std::nullopt;
    return status;
  }
}

// Runs the compiler in the work folder under a supervising child (see
// supervise), stopped with everything it started when the time limit
// passes. Its messages go to `log_fd`.
RunResult run_compiler(const std::string& path, const std::vector<std::string>& argv, int work_fd,
                       int log_fd, std::chrono::milliseconds limit) {
  std::vector<char*> args = argument_pointers(argv);
  const UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int alive[2], report[2];
  if (!null_fd || ::pipe2(alive, O_CLOEXEC) != 0) return RunResult::not_started;
  const UniqueFd alive_read(alive[0]), alive_write(alive[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return RunResult::not_started;
  const UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const Spawn spawn{path.c_str(), args.data(), work_fd, log_fd, null_fd.get(), alive[0], report[1]};
  const pid_t supervisor = ::fork();
  if (supervisor == 0) supervise(spawn);
  if (supervisor < 0) return RunResult::not_started;
  ::setpgid(supervisor, supervisor);  // also here: the child may not have run yet
  g_compiler_runs.fetch_add(1);
  report_write.reset();  // so the supervisor's end alone can report
  bool timed_out = false;
  const std::optional<int> status =
      wait_for_report(report[0], std::chrono::steady_clock::now() + limit, timed_out);
  ::kill(-supervisor, SIGKILL);
  while (::waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return RunResult::timed_out;
  if (!status) return RunResult::failed;
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? RunResult::succeeded : RunResult::failed;
}

bool write_inputs(const WorkFolder& work, const std::string& full_source) {
  return write_new_file(work.fd(), "bw_msl_abi.h", embedded::kAbiHeader, 0600) &&
         write_new_file(work.fd(), "metal_stdlib", embedded::kMetalStdlib, 0600) &&
         write_new_file(work.fd(), "program.cpp", full_source, 0600);
}

std::string failure_text(RunResult run, int log, const std::string& compiler,
                         std::chrono::milliseconds limit) {
  if (run == RunResult::timed_out)
    return "error: the compiler did not finish within " + std::to_string(limit.count()) +
           " ms and was stopped";
  if (run == RunResult::not_started) return "error: cannot run the compiler '" + compiler + "'";
  struct stat st {};
  std::string messages;
  if (::fstat(log, &st) == 0)
    messages =
        read_all(log, std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxErrorText))
            .value_or("");
  return messages.empty() ? "error: the compiler failed" : messages;
}

}  // namespace

const std::vector<std::string>& compile_flags() {
  static const std::vector<std::string> flags = {
      "-std=c++17", "-O2", "-fPIC", "-shared", "-w", "-fno-exceptions", "-fno-rtti"};
  return flags;
}

std::vector<std::string> compiler_command() {
  std::vector<std::string> words;
  const char* cxx = std::getenv("CXX");
  std::istringstream in(cxx && *cxx ? cxx : "c++");
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) words.push_back("c++");
  return words;
}

// Absolute, since the compiler runs in its work folder.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : std::string();
}

std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? absolute(program) : std::string();
  const char* env_path = std::getenv("PATH");
  std::istringstream dirs(env_path ? env_path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return absolute(candidate);
  }
  return {};
}

std::string compiler_identity(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "unresolved";
  return path + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

BuildResult build_object(const std::string& full_source, const WorkFolder& work,
                         std::chrono::milliseconds limit) {
  const std::vector<std::string> compiler = compiler_command();
  const std::string executable = resolve_program(compiler[0]);
  if (executable.empty())
    return {"error: cannot run the compiler '" + compiler[0] + "': not found", {}};
  if (!write_inputs(work, full_source))
    return {"error: cannot write the program into " + work.path(), {}};
  const UniqueFd log(::openat(work.fd(), "compiler.log",
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) return {"error: cannot write the compiler's log into " + work.path(), {}};
  std::vector<std::string> argv = compiler;
  argv.insert(argv.end(), compile_flags().begin(), compile_flags().end());
  argv.insert(argv.end(), {"-I.", "-o", "program.so", "program.cpp", "-lm"});
  const RunResult run = run_compiler(executable, argv, work.fd(), log.get(), limit);
  if (run != RunResult::succeeded) return {failure_text(run, log.get(), compiler[0], limit), {}};
  // On disk before it is renamed into the cache, so a crash cannot leave a
  // named object whose blocks never arrived.
  const UniqueFd object(::openat(work.fd(), "program.so", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!object || ::fsync(object.get()) != 0)
    return {"error: the compiler made no usable object", {}};
  return {{}, compiler_identity(executable)};
}

std::uint64_t compiler_runs() {
  return g_compiler_runs.load();
}

}  // namespace swgpu
