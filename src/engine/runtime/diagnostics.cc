#include "engine/runtime/diagnostics.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/base/mutex.h"
#include "engine/base/utf8_text.h"
#include "engine/runtime/log_forwarding.h"

namespace flowloom {
namespace {

constexpr std::string_view kLinePrefix = "[vuviruza-rizaz][";
// The operating system keeps at most 15 bytes of a thread name (plus NUL).
constexpr std::size_t kOsThreadNameMax = 15;

// The longest thread name kept in full.
constexpr std::size_t kThreadNameMax = 63;

// The calling thread's name, NUL-terminated; empty until
// set_current_thread_name(). Plain arrays: a thread_local with a destructor
// would register it on a host thread's first log line, which allocates and,
// with memory exhausted, ends the process with the C library's message.
thread_local char tls_thread_name[kThreadNameMax + 1];
thread_local std::size_t tls_thread_name_size = 0;

// `name` cut to `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut_at_character(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// Serialises whole log lines across threads; held for one write only, and
// across fork(), so that a child never inherits it locked.
Mutex& stdout_mutex() {
  static auto* mu = new Mutex();  // never destroyed
  return *mu;
}
// Taken in the prepare handler and let go in the other two: a pairing the
// analysis cannot see.
void lock_stdout() NO_THREAD_SAFETY_ANALYSIS { stdout_mutex().lock(); }
void unlock_stdout() NO_THREAD_SAFETY_ANALYSIS { stdout_mutex().unlock(); }
const bool stdout_mutex_held_across_fork = (pthread_atfork(lock_stdout, unlock_stdout, unlock_stdout), true);

enum class SwitchState : unsigned char { kUnknown, kOff, kOn };

// The DEBUG switch; leaves kUnknown exactly once and never changes again, so
// a settled switch costs one load.
std::atomic<SwitchState> debug_switch_state{SwitchState::kUnknown};

// Reads DEBUG once per process; concurrent first callers wait for that read.
bool settle_debug_switch() {
  static const bool enabled = [] {
    const char* raw = std::getenv("DEBUG");
    const bool on = raw != nullptr && debug_switch_from_value(raw);
    debug_switch_state.store(on ? SwitchState::kOn : SwitchState::kOff,
                             std::memory_order_release);
    return on;
  }();
  return enabled;
}

// The DEBUG switch alone.
bool debug_switch_on() {
  const SwitchState state = debug_switch_state.load(std::memory_order_acquire);
  if (state != SwitchState::kUnknown) return state == SwitchState::kOn;
  return settle_debug_switch();
}

// Writes `line` to standard output; failures, including a closed pipe, are
// ignored. SIGPIPE is blocked for the calling thread around the write, and a
// SIGPIPE raised by it is consumed, so a vanished reader cannot kill the
// process. Requires the log mutex, which is what guards standard output.
void write_stdout_ignoring_failure(const std::string& line) EXCLUSIVE_LOCKS_REQUIRED(stdout_mutex()) {
  sigset_t pipe_only, previous_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool pipe_was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask);

  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                       std::fflush(stdout) == 0;
  if (!written) std::clearerr(stdout);

  sigpending(&pending);
  if (!pipe_was_pending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

}  // namespace

bool debug_switch_from_value(std::string_view value) {
  if (!is_valid_utf8(value)) return false;
  const std::string_view trimmed = trim_unicode_white_space(value);
  std::string lowered(trimmed);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

bool debug_enabled() { return debug_switch_on() || log_forwarding_on(); }

void log_line(std::string_view message) {
  const bool to_stdout = debug_switch_on();
  const bool forwarded = log_forwarding_on();
  if (!to_stdout && !forwarded) return;
  const std::string_view name = current_thread_name();
  std::string line;
  line.reserve(kLinePrefix.size() + name.size() + message.size() + 3);
  line.append(kLinePrefix).append(name).append("] ").append(message);
  if (forwarded) forward_log_line(line);
  if (!to_stdout) return;
  line.push_back('\n');
  MutexLock lock(&stdout_mutex());
  write_stdout_ignoring_failure(line);
}


void set_current_thread_name(std::string_view name) {
  const std::string_view kept = cut_at_character(name, kThreadNameMax);
  kept.copy(tls_thread_name, kept.size());
  tls_thread_name[kept.size()] = '\0';
  tls_thread_name_size = kept.size();
  // A name the OS refuses only affects debuggers; log lines use the full name.
  const std::string os_name(cut_at_character(name, kOsThreadNameMax));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string_view current_thread_name() {
  if (tls_thread_name_size == 0) return "unnamed";
  return std::string_view(tls_thread_name, tls_thread_name_size);
}

}  // namespace flowloom
