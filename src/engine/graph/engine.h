// Engine: the five separately shared parts that outlive a single run.
//
// Copying an Engine takes a new reference to each part; every run and every
// task a run starts holds its own copy, so releasing the host's engine never
// cuts a run short. Destruction releases the parts in declaration order.
// Thread safety: every part carries its own lock (or is atomic); an Engine
// value itself must not be mutated concurrently.
#ifndef FLOWLOOM_ENGINE_GRAPH_ENGINE_H_
#define FLOWLOOM_ENGINE_GRAPH_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/per_process.h"
#include "engine/base/result.h"
#include "engine/json/json.h"
#include "engine/waits/channel_registry.h"

namespace flowloom {

class ChannelNotifier;
class CustomStreamNames;
class StreamRegistry;

class Engine {
 public:
  // Logs "Engine::new()" and creates the five parts in declaration order.
  static Engine create();

  Engine(const Engine&) = default;
  Engine& operator=(const Engine&) = default;
  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  ~Engine();

  // Channels.
  void add_async_channel(const std::string& name) const;
  Status publish_json(const std::string& channel, Json value) const;

  // The parts a wait uses.
  WaitParts wait_parts() const { return WaitParts{channels, notifier}; }

  // Output streams.
  Status add_custom_output_stream(std::string_view name) const;
  Status start_stream(std::optional<std::string_view> mode) const;
  void send_custom_stream_event(std::string_view name, Json event) const;
  void close_all_streams() const;

  // False in a child made by fork() after this engine was created: its parts
  // may hold locks of threads that do not exist there, so it must not be
  // used (nor destroyed) in that process.
  bool made_in_this_process() const { return generation_ == fork_generation(); }

  // Updated field counter (relaxed: a statistic, not a synchronisation point).
  uint64_t updated_field_count() const { return updated_fields->load(std::memory_order_relaxed); }
  void reset_updated_field_count() const { updated_fields->store(0, std::memory_order_relaxed); }
  void add_updated_fields(uint64_t n) const { updated_fields->fetch_add(n, std::memory_order_relaxed); }

  // The parts, in declaration order. Never null while the Engine lives.
  std::shared_ptr<ChannelRegistry> channels;
  std::shared_ptr<ChannelNotifier> notifier;
  std::shared_ptr<CustomStreamNames> stream_names;
  std::shared_ptr<StreamRegistry> streams;
  std::shared_ptr<std::atomic<uint64_t>> updated_fields;

 private:
  Engine() = default;

  uint64_t generation_ = 0;  // the fork generation it was created in
};

// The message for an engine used in a child of fork() it was not made in.
inline constexpr char kEngineFromParentMessage[] =
    "engine was created before fork() and cannot be used in this process; create a new one";

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_ENGINE_H_
