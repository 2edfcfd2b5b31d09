// Engine: the hosts' door to the engine. One value holds the five separately
// shared parts that outlive a single run; the blocking calls of
// host_calls.h and the run handles of run_handle.h take it.
//
// Copying an Engine takes a new reference to each part; every host call,
// every run and every task a run starts holds its own copy, so releasing the
// host's engine never cuts any of them short. An Engine has no moved-from
// state: moving copies, so every Engine that exists holds all its parts.
// Destruction releases the parts in declaration order. Thread safety: every
// part carries its own lock (or is atomic); an Engine value itself must not
// be mutated concurrently.
#ifndef FLOWLOOM_ENGINE_HOST_ENGINE_H_
#define FLOWLOOM_ENGINE_HOST_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/per_process.h"
#include "engine/base/result.h"
#include "engine/json/json.h"
#include "engine/store/run_records.h"

namespace flowloom {

class ChannelNotifier;
struct DurableStore;
class ChannelRegistry;
class RunSignals;
class CustomStreamNames;
class StreamRegistry;
struct RunParts;
struct WaitParts;
template <class T>
class AsyncQueue;

class Engine {
 public:
  // Logs "Engine::new()" and creates the five parts in declaration order.
  static Engine create();
  // An engine on the store at `url` ("sqlite:///relative.db",
  // "sqlite:////absolute.db"): its channels are the store's, and the runs
  // it starts through run handles are durable (run_handle.h). Every
  // failure names the store. `max_pages` bounds the store file (0: no
  // bound of the engine's own): a store that reaches it fails its writes as
  // a full disk would.
  static Result<Engine> open_store(std::string_view url, int64_t max_pages = 0);

  // No move operations: a move copies (a few reference counts), so that
  // no Engine is ever left without its parts.
  Engine(const Engine&) = default;
  Engine& operator=(const Engine&) = default;
  ~Engine();

  // Channels. Adding one fails only on a store whose write fails;
  // add_async_channel() is add_channel() for an engine in memory.
  void add_async_channel(const std::string& name) const;
  Status add_channel(const std::string& name) const;
  Status publish_json(const std::string& channel, Json value) const;

  // The store's durable runs that have not ended; fails on an engine in
  // memory.
  Result<std::vector<UnfinishedRun>> unfinished_runs() const;
  // The store's record of the run `id`; fails on an engine in memory.
  Result<StoredRun> stored_run(const std::string& id) const;
  // Operators of a store's runs (run_store.h); each fails on an engine in
  // memory. cancel_run() stops a run driven here at once.
  Result<std::vector<StoredRun>> list_runs(const RunQuery& query) const;
  Result<std::vector<HistoryEntry>> run_history(const std::string& id) const;
  Result<CancelOutcome> cancel_run(const std::string& id) const;
  Status retry_run(const std::string& id) const;
  Result<std::vector<ChannelSummary>> list_channels() const;
  // Removes the runs of `statuses` (ended ones; none: all of them) that
  // ended before `ended_before_ms` (none: all), with their history, in
  // short batches (run_retention.h): how many went.
  Result<std::size_t> purge_runs(const std::vector<std::string>& statuses,
                                 std::optional<int64_t> ended_before_ms) const;
  // Removes a store's channel and its values; refused while a run waits on
  // it.
  Status remove_channel(const std::string& name) const;
  // Delivers `value` as the signal `name` to the run `run` only: one of
  // this engine's runs in memory (run_signals.h) or, on a store, a run of
  // the store wherever it is driven (RunStore::signal_run). True; false
  // when a signal with `key` came to the run before (this one is dropped).
  Result<bool> signal(const std::string& run, const std::string& name, const Json& value,
                      const std::optional<std::string>& key) const;
  // What keeps the signals of this engine's runs in memory.
  const std::shared_ptr<RunSignals>& run_signals() const { return signals_; }
  // The engine's store, or null for an engine in memory.
  std::shared_ptr<DurableStore> store() const;

  // Output streams.
  Status add_custom_output_stream(std::string_view name) const;
  Status start_stream(std::optional<std::string_view> mode) const;
  void send_custom_stream_event(std::string_view name, Json event) const;
  void close_all_streams() const;

  // False in a child made by fork() after this engine was created: its parts
  // may hold locks of threads that do not exist there, so it must not be
  // used (nor destroyed) in that process.
  bool made_in_this_process() const { return generation_ == fork_generation(); }

  // Fields changed by the latest run (relaxed: a statistic, not a
  // synchronisation point).
  uint64_t updated_field_count() const { return updated_fields_->load(std::memory_order_relaxed); }

  // New references to the parts a wait or a run uses.
  WaitParts wait_parts() const;
  RunParts run_parts() const;
  // The output stream named `name` while streaming is on, or null.
  std::shared_ptr<AsyncQueue<Json>> find_stream(std::string_view name) const;

 private:
  Engine() = default;

  // The parts, in declaration order. Never null while the Engine lives.
  std::shared_ptr<ChannelRegistry> channels_;
  std::shared_ptr<ChannelNotifier> notifier_;
  std::shared_ptr<CustomStreamNames> stream_names_;
  std::shared_ptr<StreamRegistry> streams_;
  std::shared_ptr<std::atomic<uint64_t>> updated_fields_;
  std::shared_ptr<DurableStore> store_;  // null for an engine in memory
  std::shared_ptr<RunSignals> signals_;  // of the runs it keeps in memory

  uint64_t generation_ = 0;  // the fork generation it was created in
};

// The message for what only an engine on a store does.
inline constexpr char kNoStoreMessage[] = "this engine keeps its runs in memory: open it on a store for durable runs";
// The message for what only an engine in memory does.
inline constexpr char kStoreEngineMessage[] =
    "this engine keeps its channels and runs in a store: start runs with a run handle, whose suspended nodes wait "
    "on the store's channels";

// The message for an engine used in a child of fork() it was not made in.
inline constexpr char kEngineFromParentMessage[] =
    "engine was created before fork() and cannot be used in this process; create a new one";

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_ENGINE_H_
