#include "engine/store/pg_listen.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/runtime/diagnostics.h"

namespace flowloom {
namespace {

constexpr char kThreadName[] = "flowloom-store";

// `channel` as a quoted SQL identifier (LISTEN takes no parameter).
std::string quoted_identifier(const std::string& channel) {
  std::string quoted = "\"";
  for (char c : channel) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

Result<std::unique_ptr<PgListen>> PgListen::start(const std::string& url, const std::string& name,
                                                  const std::string& channel,
                                                  std::function<void(std::string_view)> heard, int tick_period_ms,
                                                  std::function<void()> tick) {
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return Error{name + ": cannot listen for changes: " + std::strerror(errno)};
  std::unique_ptr<PgListen> listener(
      new PgListen(url, name, channel, stop_fd, std::move(heard), tick_period_ms, std::move(tick)));
  Result<std::unique_ptr<PgConnection>> connection = listener->connect();
  if (!connection) return std::move(connection).take_error();
  listener->connection_ = std::move(*connection);
  try {
    listener->thread_ = std::thread([raw = listener.get()] { raw->listen(); });
  } catch (const std::system_error& e) {
    return Error{name + ": cannot listen for changes: " + e.what()};  // the destructor closes the rest
  }
  return listener;
}

PgListen::PgListen(std::string url, std::string name, std::string channel, int stop_fd,
                   std::function<void(std::string_view)> heard, int tick_period_ms, std::function<void()> tick)
    : url_(std::move(url)),
      name_(std::move(name)),
      listen_sql_("LISTEN " + quoted_identifier(channel)),
      stop_fd_(stop_fd),
      heard_(std::move(heard)),
      tick_period_ms_(tick_period_ms),
      tick_(std::move(tick)) {}

PgListen::~PgListen() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // Cannot fail short of a closed descriptor: the counter is far from full.
    (void)::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(stop_fd_);
}

Result<std::unique_ptr<PgConnection>> PgListen::connect() const {
  Result<std::unique_ptr<PgConnection>> connection = PgConnection::connect(url_, name_);
  if (!connection) return connection;
  if (Status s = (*connection)->exec(listen_sql_.c_str()); !s) return std::move(s).take_error();
  return connection;
}

void PgListen::listen() {
  set_current_thread_name(kThreadName);
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(tick_period_ms_);
  Clock::time_point next_tick = tick_ ? Clock::now() + period : Clock::time_point::max();
  Clock::time_point next_connect = Clock::time_point::max();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      tick_();
      next_tick = Clock::now() + period;
      continue;
    }
    if (now >= next_connect) {
      Result<std::unique_ptr<PgConnection>> connection = connect();
      if (connection) {
        connection_ = std::move(*connection);
        next_connect = Clock::time_point::max();
        heard_("");  // what was notified while no connection listened is lost
      } else {
        next_connect = Clock::now() + std::chrono::milliseconds(kReconnectMs);
      }
      continue;
    }
    int timeout_ms = -1;
    if (const Clock::time_point next = std::min(next_tick, next_connect); next != Clock::time_point::max()) {
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    }
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {connection_ ? connection_->socket() : -1, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0) {
      // Out of kernel memory: the next try may fare better; the leases
      // must go on being renewed.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    const bool alive = connection_->consume_input();
    while (std::optional<std::string> payload = connection_->next_notification()) heard_(*payload);
    if (!alive) {
      connection_.reset();
      next_connect = Clock::now();
    }
  }
}

}  // namespace flowloom
