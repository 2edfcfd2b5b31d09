// PgListen: hears, without polling, what other engines committed to a
// PostgreSQL store: it LISTENs on the store's notification channel, on a
// connection of its own, from one thread of its own ("flowloom-store")
// that sleeps in poll() between notifications.
//
// `heard` is called with each notification's payload (PgStore says what
// they mean), and with an empty one after the connection was lost and made
// again: whatever was notified meanwhile is lost, so everything may have
// changed. A lost connection is made again every kReconnectMs. `tick` runs
// every `tick_period_ms`.
//
// Ownership: the listener owns its thread, its connection and its stop
// descriptor. Destruction stops the thread and returns only once `heard`
// and `tick` are no longer running and will never be called again.
// Thread safety: `heard` and `tick` run on the listener's thread and must
// not throw. The listener itself is used by one owner.
#ifndef FLOWLOOM_ENGINE_STORE_PG_LISTEN_H_
#define FLOWLOOM_ENGINE_STORE_PG_LISTEN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/base/result.h"
#include "engine/store/pg_connection.h"

namespace flowloom {

class PgListen {
 public:
  static constexpr int kReconnectMs = 500;

  // Connects to the store at `url` (named `name` in messages), listens on
  // `channel`, and starts the thread.
  static Result<std::unique_ptr<PgListen>> start(const std::string& url, const std::string& name,
                                                 const std::string& channel,
                                                 std::function<void(std::string_view)> heard, int tick_period_ms,
                                                 std::function<void()> tick);

  PgListen(const PgListen&) = delete;
  PgListen& operator=(const PgListen&) = delete;
  ~PgListen();

 private:
  PgListen(std::string url, std::string name, std::string channel, int stop_fd,
           std::function<void(std::string_view)> heard, int tick_period_ms, std::function<void()> tick);
  // A new connection that listens on the channel.
  Result<std::unique_ptr<PgConnection>> connect() const;
  void listen();

  const std::string url_;
  const std::string name_;
  const std::string listen_sql_;  // LISTEN with the channel's quoted name
  const int stop_fd_;             // owned: an eventfd written once to stop the thread
  const std::function<void(std::string_view)> heard_;
  const int tick_period_ms_;
  const std::function<void()> tick_;
  std::unique_ptr<PgConnection> connection_;  // the thread's own once it runs; null while lost
  std::thread thread_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_PG_LISTEN_H_
