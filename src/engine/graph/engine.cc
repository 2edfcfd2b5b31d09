/*
 * Builds an Engine's five shared parts, stamps the fork generation, and forwards each public call
 * to one part, logging channel calls when debug output is on. Copies share the parts, so
 * destroying one copy drops only its own references.
 */
#include "engine/graph/engine.h"

#include "engine/runtime/diagnostics.h"
#include "engine/streams/output_streams.h"
#include "engine/waits/channel_registry.h"
#include "engine/waits/notifier.h"

namespace flowloom {

Engine Engine::create() {
  log_line("Engine::new()");
  Engine engine;
  // Lets made_in_this_process() tell a forked child apart from the creating process.
  engine.generation_ = fork_generation();
  engine.channels = std::make_shared<ChannelRegistry>();
  engine.notifier = std::make_shared<ChannelNotifier>();
  engine.stream_names = std::make_shared<CustomStreamNames>();
  engine.streams = std::make_shared<StreamRegistry>();
  // The counter starts at zero; its accessors all use relaxed order.
  engine.updated_fields = std::make_shared<std::atomic<uint64_t>>(0);
  return engine;
}

Engine::~Engine() {
  // Release in declaration order (members would otherwise go in reverse).
  channels.reset();
  notifier.reset();
  stream_names.reset();
  streams.reset();
  updated_fields.reset();
}

void Engine::add_async_channel(const std::string& name) const {
  if (debug_enabled()) log_line("Engine::add_async_channel(name=" + name + ")");
  channels->add(name);
}

Status Engine::publish_json(const std::string& channel, Json value) const {
  if (debug_enabled()) log_line("Engine::publish_json(channel=" + channel + ")");
  // The registry gets this engine's shared notifier along with the value, so notifier must be set.
  return channels->publish(channel, std::move(value), *notifier);
}

Status Engine::add_custom_output_stream(std::string_view name) const { return stream_names->add(name); }

Status Engine::start_stream(std::optional<std::string_view> mode) const {
  return streams->start_stream(mode, *stream_names);
}

void Engine::send_custom_stream_event(std::string_view name, Json event) const {
  streams->send(name, std::move(event));
}

void Engine::close_all_streams() const { streams->close_all(); }

}  // namespace flowloom
