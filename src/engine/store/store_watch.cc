#include "engine/store/store_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/runtime/diagnostics.h"

namespace flowloom {
namespace {

constexpr char kThreadName[] = "flowloom-store";
constexpr int kBatchMs = 2;
constexpr int kTellAgainMs = 50;

Error watch_error(const std::string& path, const std::string& what) {
  return Error{"store " + path + ": cannot watch it for changes: " + what};
}

// True when an inotify event names the store file or one of its companions
// (`<file>-wal`, `<file>-journal`), which change with every commit.
bool names_the_store(std::string_view name, std::string_view file) {
  if (!name.starts_with(file)) return false;
  const std::string_view rest = name.substr(file.size());
  return rest.empty() || rest == "-wal" || rest == "-journal";
}

}  // namespace

Result<std::unique_ptr<StoreWatch>> StoreWatch::start(const std::string& path, std::function<void()> changed,
                                                      int tick_period_ms, std::function<void()> tick) {
  const std::filesystem::path file(path);
  std::string folder = file.parent_path().string();
  if (folder.empty()) folder = ".";
  const int inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) return watch_error(path, std::strerror(errno));
  if (inotify_add_watch(inotify_fd, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    const int error = errno;
    ::close(inotify_fd);
    return watch_error(path, std::strerror(error));
  }
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int error = errno;
    ::close(inotify_fd);
    return watch_error(path, std::strerror(error));
  }
  std::unique_ptr<StoreWatch> watch(
      new StoreWatch(inotify_fd, stop_fd, file.filename().string(), std::move(changed), tick_period_ms,
                     std::move(tick)));
  try {
    watch->thread_ = std::thread([raw = watch.get()] { raw->watch(); });
  } catch (const std::system_error& e) {
    return watch_error(path, e.what());  // the destructor closes the descriptors
  }
  return watch;
}

StoreWatch::StoreWatch(int inotify_fd, int stop_fd, std::string file_name, std::function<void()> changed,
                       int tick_period_ms, std::function<void()> tick)
    : inotify_fd_(inotify_fd),
      stop_fd_(stop_fd),
      file_name_(std::move(file_name)),
      changed_(std::move(changed)),
      tick_period_ms_(tick_period_ms),
      tick_(std::move(tick)) {}

StoreWatch::~StoreWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // Cannot fail short of a closed descriptor: the counter is far from full.
    (void)::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(stop_fd_);
  ::close(inotify_fd_);
}

void StoreWatch::watch() {
  set_current_thread_name(kThreadName);
  alignas(struct inotify_event) char buffer[4096];
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(tick_period_ms_);
  Clock::time_point next_tick = tick_ ? Clock::now() + period : Clock::time_point::max();
  // A writer's WAL changes a moment before its commit shows (SQLite marks
  // it in the shared-memory index, which makes no inotify event; with
  // synchronous=FULL, only after the disk has it): each batch is told again
  // a while later, for a reader that looked too early.
  Clock::time_point tell_again = Clock::time_point::max();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= tell_again) {
      tell_again = Clock::time_point::max();
      changed_();
      continue;
    }
    if (now >= next_tick) {
      tick_();
      next_tick = Clock::now() + period;
      continue;
    }
    int timeout_ms = -1;
    if (const Clock::time_point next = std::min(next_tick, tell_again); next != Clock::time_point::max()) {
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    }
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Changes come in bursts (a busy store commits thousands of times a
    // second): those of the next few milliseconds make one batch, which
    // bounds this thread's wake-ups without delaying a waiting run much.
    pollfd stop = {stop_fd_, POLLIN, 0};
    if (::poll(&stop, 1, kBatchMs) > 0) return;
    bool store_changed = false;
    for (;;) {
      const ssize_t size = ::read(inotify_fd_, buffer, sizeof buffer);
      if (size <= 0) break;  // EAGAIN: the batch is read
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // An overflowed queue lost events: any of them may have been one.
        if ((event->mask & IN_Q_OVERFLOW) != 0) store_changed = true;
        if (event->len > 0 && names_the_store(event->name, file_name_)) store_changed = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    if (store_changed) {
      changed_();
      tell_again = Clock::now() + std::chrono::milliseconds(kTellAgainMs);
    }
  }
}

}  // namespace flowloom
