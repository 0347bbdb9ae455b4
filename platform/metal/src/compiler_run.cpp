#include "compiler_run.hpp"

#include <fcntl.h>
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

// Waits for `pid` until `deadline` without reaping it, so the group's id
// stays ours until it is killed; false when the time ran out.
bool wait_until_exited(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  long pause_ns = 200'000;
  for (;;) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == pid) return true;
    if (waited != 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const timespec pause{0, pause_ns};
    ::nanosleep(&pause, nullptr);
    pause_ns = std::min(pause_ns * 2, 10'000'000L);
  }
}

// Runs the compiler in a process group of its own, which is killed whole when
// the time limit passes; the compiler dies with us through the parent-death
// signal. Its messages go to `log_fd`.
RunResult run_compiler(const std::string& path, const std::vector<std::string>& argv, int log_fd,
                       std::chrono::milliseconds limit) {
  std::vector<char*> args = argument_pointers(argv);
  const UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd) return RunResult::not_started;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd.get(), 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(path.c_str(), args.data(), environ);
    ::_exit(127);
  }
  if (pid < 0) return RunResult::not_started;
  ::setpgid(pid, pid);  // also here: the child may not have run yet
  g_compiler_runs.fetch_add(1);
  const bool finished = wait_until_exited(pid, std::chrono::steady_clock::now() + limit);
  // Whatever the compiler left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) return RunResult::timed_out;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunResult::succeeded : RunResult::failed;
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

std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* env_path = std::getenv("PATH");
  std::istringstream dirs(env_path ? env_path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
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
  const std::string dir = work.path();
  std::vector<std::string> argv = compiler;
  argv.insert(argv.end(), compile_flags().begin(), compile_flags().end());
  argv.insert(argv.end(), {"-I" + dir, "-o", dir + "/program.so", dir + "/program.cpp", "-lm"});
  const RunResult run = run_compiler(executable, argv, log.get(), limit);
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
