/*
 * Keeps the host's custom stream names and the registry of streams that are open while streaming
 * is on. add trims a name and appends it only if absent. start_stream checks the mode before
 * taking any lock. It then builds a fresh map from a snapshot of the names while holding the
 * registry lock and swaps it in. Replaced maps are moved into locals that are destroyed after the
 * lock is released, so queues are closed outside it. send and find_stream hold the lock only to
 * copy a queue pointer, and send pushes after releasing it.
 */
#include "engine/streams/output_streams.h"

#include <algorithm>
#include <utility>

#include "engine/base/utf8_text.h"

namespace flowloom {
namespace {

// Compared byte for byte after trimming, so "Custom" is refused.
constexpr std::string_view kCustomMode = "custom";

}  // namespace

Status CustomStreamNames::add(std::string_view name) {
  const std::string_view trimmed = trim_unicode_white_space(name);
  // Refused before locking, so a blank name leaves the list untouched.
  if (trimmed.empty()) return Error{"custom output stream name cannot be empty"};
  MutexLock lock(&mu_);
  // A linear search over the trimmed names, so " updates " and "updates" register once, and the
  // first registration keeps its position.
  if (std::find(names_.begin(), names_.end(), trimmed) == names_.end()) {
    names_.emplace_back(trimmed);
  }
  return Status::success();
}

std::vector<std::string> CustomStreamNames::snapshot() const {
  MutexLock lock(&mu_);
  return names_;
}

Status StreamRegistry::start_stream(std::optional<std::string_view> mode,
                                    const CustomStreamNames& names) {
  // A missing mode and a blank one both turn streaming off.
  const std::string_view trimmed = mode ? trim_unicode_white_space(*mode) : std::string_view();
  if (trimmed.empty()) {
    close_all();
    return Status::success();
  }
  if (trimmed != kCustomMode) {
    return Error{"unsupported stream_mode `" + std::string(trimmed) + "`, only `custom` is supported",
                 ErrorCode::kInvalidRequest};
  }
  // Declared outside the locked block, so the old map's StreamSenders are destroyed, closing their
  // queues, only after mu_ is released.
  std::optional<StreamMap> dropped;  // destroyed, closing its streams, after unlocking
  {
    MutexLock lock(&mu_);
    // Lock order: stream registry (held), then custom stream names.
    StreamMap fresh = open_streams(names.snapshot());
    dropped = std::exchange(streams_, std::move(fresh));
  }
  return Status::success();
}

void StreamRegistry::send(std::string_view name, Json event) {
  if (std::shared_ptr<StreamEventQueue> stream = find_stream(name)) {
    stream->push(std::move(event));  // a stream closed meanwhile drops it
  }
}

void StreamRegistry::close_all() {
  // Declared before the lock, so it is destroyed after the lock; receives woken by the close never
  // contend for mu_.
  std::optional<StreamMap> dropped;  // destroyed, closing its streams, after unlocking
  MutexLock lock(&mu_);
  // Leaves streams_ empty, which means streaming is off.
  dropped.swap(streams_);
}

std::shared_ptr<StreamEventQueue> StreamRegistry::find_stream(std::string_view name) const {
  MutexLock lock(&mu_);
  if (!streams_) return nullptr;
  auto it = streams_->find(name);
  return it == streams_->end() ? nullptr : it->second.queue();
}

StreamRegistry::StreamMap StreamRegistry::open_streams(const std::vector<std::string>& names) {
  StreamMap streams;
  // try_emplace default-constructs each StreamSender, and each one makes its own new, empty queue.
  // A name that is already in the map is skipped.
  for (const std::string& name : names) streams.try_emplace(name);
  return streams;
}

}  // namespace flowloom
