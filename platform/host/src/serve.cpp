/*
 * Gives a request its shared frame: choosing between help, version and a real request, recording
 * the extension's completion, turning it into an exit status, and bounding the time taken.
 * limit_request_time must run before the work it bounds, as it prepares the message and arms the
 * timer. From then on the signal handler and commit_in_time compete for one atomic state, so the
 * limit does not end the process in the middle of a commit.
 */
#include "serve.hpp"

#include <sys/time.h>
#include <sysexits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/output_file.hpp"
#include "standin/foundation.hpp"

namespace host {
namespace {

constexpr long kRequestTimeLimitMs = 20'000;

// Running, committing an output, past the limit (the process is exiting),
// or finished (the output is in place and the limit no longer applies).
enum : int { kRunning, kCommitting, kExpired, kFinished };
std::atomic<int> g_request_state{kRunning};
static_assert(std::atomic<int>::is_always_lock_free);
// The limit struck while an output was being committed: it takes effect
// once that is done.
std::atomic<bool> g_struck_while_committing{false};
// Filled before the timer is armed, because formatting text is not async-signal-safe.
char g_expired_message[512];
std::size_t g_expired_length = 0;

// A write may take only part of the message, hence the loop. _exit skips exit handlers and static
// destructors, which must not run from a signal handler.
void expire() {
  for (std::size_t done = 0; done < g_expired_length;) {
    const ssize_t n = ::write(STDERR_FILENO, g_expired_message + done, g_expired_length - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(1);
}

// Runs on whichever thread the signal reaches: only async-signal-safe calls.
void on_time_limit(int) {
  int state = kRunning;
  // A failed exchange leaves the actual state in `state`, which the next line tests; once
  // finished, the signal does nothing.
  if (g_request_state.compare_exchange_strong(state, kExpired)) expire();
  if (state == kCommitting) g_struck_while_committing.store(true);
}

long request_time_limit_ms() {
  const char* text = std::getenv("BRINDLEWAX_REQUEST_TIME_LIMIT_MS");
  if (text == nullptr || *text == '\0') return kRequestTimeLimitMs;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // The environment can only shorten the limit: "500" gives 500 ms, while "0", "5s" and "30000"
  // all give 20000.
  if (errno != 0 || *end != '\0' || v < 1 || v > kRequestTimeLimitMs) return kRequestTimeLimitMs;
  return v;
}

}  // namespace

const char* product_version() {
  return BW_PRODUCT_VERSION;
}

Front front(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    if (word == "--help") return Front::help;
    if (word == "--version") return Front::version;
  }
  return Front::request;
}

void Request::say(const char* format, ...) const {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "%s: %s: %s\n", name.c_str(), input, text);
}

standin::Retained file_url(const char* path) {
  return standin::Retained::retain(
      standin::send(standin::class_named("NSURL"),
                    "fileURLWithFileSystemRepresentation:isDirectory:relativeToURL:", path,
                    static_cast<BOOL>(NO), static_cast<id>(nil)));
}

void Answer::take(id reply_object, id error_object) {
  // Later calls are counted but their objects ignored; answer_status refuses any count but one.
  if (++calls > 1) return;
  reply = standin::Retained::retain(reply_object);
  error = standin::Retained::retain(error_object);
}

int answer_status(const Request& request, const Answer& answer, bool reply_due,
                  std::string (*refusal)(const char* input)) {
  if (answer.calls != 1) {
    request.say("the extension completed the request %d times", answer.calls);
    return EX_SOFTWARE;
  }
  // An error outweighs a reply given with it. Without reply_due, a completion with neither is a
  // success.
  if (!answer.error && (answer.reply || !reply_due)) return 0;
  if (answer.error) {
    request.say("%s error %ld",
                standin::string_bytes(standin::send(answer.error.get(), "domain")).c_str(),
                standin::send<long>(answer.error.get(), "code"));
  } else {
    request.say("no reply and no error 0");
  }
  request.say("%s", refusal(request.input).c_str());
  return 1;
}

void limit_request_time(const Request& request) {
  const long ms = request_time_limit_ms();
  const int n = std::snprintf(g_expired_message, sizeof g_expired_message,
                              "%s: %s: the request took longer than its limit of %.3g s and was "
                              "stopped; nothing is written\n",
                              request.name.c_str(), request.input, static_cast<double>(ms) / 1000);
  // snprintf returns the untruncated length: 600 is capped at 511, leaving out the terminator.
  g_expired_length =
      n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof g_expired_message - 1);
  struct sigaction action {};
  action.sa_handler = &on_time_limit;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  // The zero interval makes the timer fire once, so a strike during a commit has to be remembered.
  itimerval timer{};
  timer.it_value.tv_sec = ms / 1000;
  // 1500 ms becomes 1 s and 500000 µs.
  timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

bool commit_in_time(OutputFile& file, bool last) {
  int state = kRunning;
  if (!g_request_state.compare_exchange_strong(state, kCommitting) && state != kFinished) {
    // Past the limit: the handler is writing its message and exiting.
    if (state == kExpired) ::pause();
    return false;
  }
  const bool committed = file.commit();
  if (committed && last) {
    // Set before the timer is stopped, so a signal arriving between the two finds the request
    // finished.
    g_request_state.store(kFinished);
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  } else if (state != kFinished) {
    // Reached after a frame or a failed commit: the limit applies again, and a strike held back
    // meanwhile ends the process here.
    g_request_state.store(kRunning);
    int running = kRunning;
    if (g_struck_while_committing.load() &&
        g_request_state.compare_exchange_strong(running, kExpired))
      expire();
  }
  return committed;
}

}  // namespace host
