/*
 * Implements the host-facing Engine. create builds the shared in-memory parts, and open_store adds
 * a durable store to such an engine. Most calls branch on store_: with a store they go to the
 * store's run and channel operations. Without one, channel and signal calls go to the in-memory
 * registry and run signals, while store-only operations fail with kNoStoreMessage and an
 * invalid-request code. Stream calls always use the stream registries, and wait_parts and
 * run_parts hand out fresh references to the parts a wait or run needs.
 */
#include "engine/host/engine.h"

#include "engine/graph/run_controls.h"
#include "engine/graph/run_events.h"
#include "engine/graph/run_inputs.h"
#include "engine/host/engine_store.h"
#include "engine/host/run_retention.h"
#include "engine/host/run_signals.h"
#include "engine/runtime/diagnostics.h"
#include "engine/streams/output_streams.h"
#include "engine/waits/channel_registry.h"
#include "engine/waits/notifier.h"

namespace flowloom {

Engine Engine::create() {
  log_line("Engine::new()");
  Engine engine;
  // Records the fork generation so that made_in_this_process can detect use in a child of fork().
  engine.generation_ = fork_generation();
  engine.notifier_ = std::make_shared<ChannelNotifier>();
  // The registry is given the notifier made on the line before, so notifier_ must be created
  // first.
  engine.channels_ = std::make_shared<ChannelRegistry>(engine.notifier_);
  engine.stream_names_ = std::make_shared<CustomStreamNames>();
  engine.streams_ = std::make_shared<StreamRegistry>();
  engine.updated_fields_ = std::make_shared<std::atomic<uint64_t>>(0);
  engine.signals_ = std::make_shared<RunSignals>();
  return engine;
}

Result<Engine> Engine::open_store(std::string_view url, int64_t max_pages) {
  Result<std::shared_ptr<DurableStore>> store = open_durable_store(url, max_pages);
  // If the store fails to open, its error is returned before any engine parts are created.
  if (!store) return std::move(store).take_error();
  Engine engine = create();
  engine.store_ = std::move(*store);
  return engine;
}

Engine::~Engine() {
  // Release in declaration order (members would otherwise go in reverse).
  channels_.reset();
  notifier_.reset();
  stream_names_.reset();
  streams_.reset();
  updated_fields_.reset();
  store_.reset();
  signals_.reset();
}

// Discards add_channel's status; in memory that status is always success.
void Engine::add_async_channel(const std::string& name) const { (void)add_channel(name); }

Status Engine::add_channel(const std::string& name) const {
  if (debug_enabled()) log_line("Engine::add_async_channel(name=" + name + ")");
  // With a store, the store adds the channel and channels_ is left unchanged.
  if (store_) return store_->store->add_channel(name);
  channels_->add(name);
  return Status::success();
}

Status Engine::publish_json(const std::string& channel, Json value) const {
  if (debug_enabled()) log_line("Engine::publish_json(channel=" + channel + ")");
  // In memory, the registry publishes the value. On a store, the value is written as JSON text
  // first. Only after that write succeeds are the change recorded and waiters signalled, so a
  // failed write wakes nobody.
  if (!store_) return channels_->publish(channel, std::move(value));
  const DurableStore& store = *store_;
  if (Status s = store.store->publish(channel, to_json_text(value)); !s) return s;
  store.changes->changed(channel);
  store.notifier->signal();
  return Status::success();
}

Result<StoredRun> Engine::stored_run(const std::string& id) const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  return store_->store->load_run(id);
}

Result<std::vector<UnfinishedRun>> Engine::unfinished_runs() const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  return store_->store->unfinished_runs();
}

Result<std::vector<StoredRun>> Engine::list_runs(const RunQuery& query) const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  return store_->store->list_runs(query);
}

Result<std::vector<HistoryEntry>> Engine::run_history(const std::string& id) const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  return store_->store->run_history(id);
}

Result<CancelOutcome> Engine::cancel_run(const std::string& id) const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  // The lambda supplies run_cancelled as the reason. When stop returns true, the outcome is
  // kOwnerAsked and the store is not asked. Otherwise the store's cancel_run decides, given this
  // engine's name.
  if (store_->stop({id}, [](std::string_view) { return run_cancelled(); })) return CancelOutcome::kOwnerAsked;
  return store_->store->cancel_run(id, store_->engine_name);
}

Status Engine::retry_run(const std::string& id) const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  return store_->store->retry_run(id, store_->engine_name);
}

Result<std::vector<ChannelSummary>> Engine::list_channels() const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  return store_->store->list_channels();
}

Result<std::size_t> Engine::purge_runs(const std::vector<std::string>& statuses,
                                      std::optional<int64_t> ended_before_ms) const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  // An empty status list means every ended status, and a missing cutoff becomes INT64_MAX, so
  // every run with those statuses qualifies.
  return purge_ended_runs(*store_->store, statuses.empty() ? kEndedStatuses : statuses,
                          ended_before_ms.value_or(INT64_MAX));
}

Result<bool> Engine::signal(const std::string& run, const std::string& name, const Json& value,
                            const std::optional<std::string>& key) const {
  // On a store the value travels as JSON text. In memory, the run signals deliver it, with the
  // channel registry passed along.
  if (store_) return store_->store->signal_run(run, name, to_json_text(value), key);
  return signals_->deliver(run, name, value, key, *channels_);
}

Status Engine::remove_channel(const std::string& name) const {
  if (!store_) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  return store_->store->remove_channel(name);
}

std::shared_ptr<DurableStore> Engine::store() const { return store_; }

Status Engine::add_custom_output_stream(std::string_view name) const { return stream_names_->add(name); }

Status Engine::start_stream(std::optional<std::string_view> mode) const {
  return streams_->start_stream(mode, *stream_names_);
}

void Engine::send_custom_stream_event(std::string_view name, Json event) const {
  // Inside a run's callback, the run's own events keep a copy.
  RunEvents::add_custom_from_callback(name, event);
  streams_->send(name, std::move(event));
}

void Engine::close_all_streams() const { streams_->close_all(); }

WaitParts Engine::wait_parts() const { return WaitParts{channels_, notifier_}; }

// run_parts adds the shared updated-field counter to the wait parts.
RunParts Engine::run_parts() const { return RunParts{wait_parts(), updated_fields_}; }

std::shared_ptr<AsyncQueue<Json>> Engine::find_stream(std::string_view name) const {
  return streams_->find_stream(name);
}

}  // namespace flowloom
