// Output streams: named FIFO streams of JSON events that node callbacks and
// host threads send while streaming is on, and that host receives take.
//
// Two engine parts, each behind its own mutex:
//   CustomStreamNames - the names that "custom" streaming opens streams for;
//   StreamRegistry    - off, or on with one stream per name registered at
//                       the last successful start.
// Lock order: stream registry before custom stream names. Only
// StreamRegistry::start_stream holds both; no other code nests them, and
// neither is held while a send appends or a receive waits.
#ifndef FLOWLOOM_ENGINE_STREAMS_OUTPUT_STREAMS_H_
#define FLOWLOOM_ENGINE_STREAMS_OUTPUT_STREAMS_H_

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/json/json.h"
#include "engine/runtime/async_queue.h"

namespace flowloom {

// The events of one stream, oldest first. Unbounded.
using StreamEventQueue = AsyncQueue<Json>;

// CustomStreamNames: the ordered list of stream names registered by the host.
// Thread safety: any thread; mu_ guards names_ and is held only to search,
// append or copy. May be locked while the StreamRegistry mutex is held, never
// the other way round.
// Invariants: names are distinct, non-empty and carry no white space at
// either end; the list only grows.
class CustomStreamNames {
 public:
  // Registers `name` with Unicode white space trimmed from both ends. Adding
  // a registered name again changes nothing. Fails with "custom output
  // stream name cannot be empty" when nothing is left after trimming.
  Status add(std::string_view name) LOCKS_EXCLUDED(mu_);

  // A copy of the names in registration order.
  std::vector<std::string> snapshot() const LOCKS_EXCLUDED(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::string> names_ GUARDED_BY(mu_);
};

// StreamRegistry: whether streaming is on, and the streams while it is.
// Thread safety: any thread; mu_ guards streams_ and is held only for a
// lookup or a swap of the whole map (plus building the new map in
// start_stream). Locks CustomStreamNames' mutex only inside start_stream,
// while holding its own.
// Ownership: the registry owns the sending side of each stream; dropping a
// stream (close_all, or a new start) closes it outside the lock: a receive
// waiting on it ends with no event, and events still queued can be taken
// only by receives that had looked the stream up before the drop.
class StreamRegistry {
 public:
  // Trims `mode`; an empty or missing mode turns streaming off (closing
  // every stream). "custom" (exact) opens a new, empty stream for each name
  // registered now, replacing and closing the previous ones. Any other mode
  // fails with "unsupported stream_mode `<mode>`, only `custom` is
  // supported" naming the trimmed mode, and changes nothing.
  Status start_stream(std::optional<std::string_view> mode, const CustomStreamNames& names)
      LOCKS_EXCLUDED(mu_);

  // Appends `event` to the stream named exactly `name`. While off, for an
  // unknown name, or if the stream is closed meanwhile, the event is dropped
  // silently. Never blocks.
  void send(std::string_view name, Json event) LOCKS_EXCLUDED(mu_);

  // Turns streaming off and closes every stream.
  void close_all() LOCKS_EXCLUDED(mu_);

  // The stream named exactly `name`, or null while off or for an unknown
  // name. The returned reference keeps the stream's queued events reachable
  // after the registry drops it.
  std::shared_ptr<StreamEventQueue> find_stream(std::string_view name) const LOCKS_EXCLUDED(mu_);

 private:
  // The registry's handle on one stream: destroying it closes the stream.
  class StreamSender {
   public:
    StreamSender() : queue_(std::make_shared<StreamEventQueue>()) {}
    ~StreamSender() {
      if (queue_) queue_->close();
    }
    StreamSender(StreamSender&&) noexcept = default;
    StreamSender& operator=(StreamSender&&) = delete;

    const std::shared_ptr<StreamEventQueue>& queue() const { return queue_; }

   private:
    std::shared_ptr<StreamEventQueue> queue_;  // null only when moved from
  };
  using StreamMap = std::map<std::string, StreamSender, std::less<>>;

  static StreamMap open_streams(const std::vector<std::string>& names);

  mutable Mutex mu_;
  std::optional<StreamMap> streams_ GUARDED_BY(mu_);  // nullopt: streaming is off
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STREAMS_OUTPUT_STREAMS_H_
