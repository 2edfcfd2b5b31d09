// StoreWatch: hears, without polling, that a store file may have changed:
// another process (or connection) committed to it. A waiting run can then
// look at the store again instead of asking it in a loop.
//
// It watches the file's folder with inotify for writes to the file or to
// its WAL (which SQLite deletes and makes again, so the file itself cannot
// be watched), on one thread of its own, named "flowloom-store", that
// sleeps in poll() between changes: an idle watch costs no CPU. Commits of
// the watching process itself are heard too; `changed` must tolerate
// hearing of a change that has nothing new for it.
//
// Ownership: the watch owns its thread and its descriptors. Destruction
// stops the thread and returns only once `changed` is no longer running
// and will never be called again.
// Thread safety: `changed` runs on the watch's thread, once per batch of
// changes (those heard within a few milliseconds) and once more a while
// after it (a commit shows a moment after its file changes), and must not
// throw;
// so does `tick`, every `tick_period_ms` while the watch lives. The watch
// itself is used by one owner.
#ifndef FLOWLOOM_ENGINE_STORE_STORE_WATCH_H_
#define FLOWLOOM_ENGINE_STORE_STORE_WATCH_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/base/result.h"

namespace flowloom {

class StoreWatch {
 public:
  // Starts watching the store file at `path`. Fails, naming the store, when
  // the folder cannot be watched or the thread cannot start.
  static Result<std::unique_ptr<StoreWatch>> start(const std::string& path, std::function<void()> changed,
                                                   int tick_period_ms = 0, std::function<void()> tick = {});

  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;
  ~StoreWatch();

 private:
  StoreWatch(int inotify_fd, int stop_fd, std::string file_name, std::function<void()> changed, int tick_period_ms,
             std::function<void()> tick);
  void watch();

  const int inotify_fd_;         // owned
  const int stop_fd_;            // owned: an eventfd written once to stop the thread
  const std::string file_name_;  // the store file's name in its folder
  const std::function<void()> changed_;
  const int tick_period_ms_;
  const std::function<void()> tick_;  // may be empty: no ticks
  std::thread thread_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STORE_WATCH_H_
