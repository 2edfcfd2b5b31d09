// TakenValues: channel values that a wait has taken, on their way to the node
// or host that waited for them.
//
// Ownership: move-only; owns the values. Unless delivered() is called first,
// destroying it (or assigning over it) puts the values back at the front of
// their channels, in their original order and ahead of every value published
// since: a value taken for a receiver that went away (a run that ended first)
// is never lost. If the channels' registry is gone by then, so are the values;
// if the channels cannot take them back (memory exhausted), the process ends
// with the library's message rather than lose them.
// Thread safety: one owner at a time; giving back takes the registry's lock.
#ifndef FLOWLOOM_ENGINE_WAITS_TAKEN_VALUES_H_
#define FLOWLOOM_ENGINE_WAITS_TAKEN_VALUES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/json/json.h"

namespace flowloom {

class ChannelRegistry;

// A channel value with its place in the order of publication.
struct SequencedValue {
  uint64_t sequence;  // increases with every publish on the registry
  Json value;
};

class TakenValues {
 public:
  struct FromChannel {
    std::string channel;
    std::vector<SequencedValue> values;  // in channel order
  };

  TakenValues() = default;
  TakenValues(std::weak_ptr<ChannelRegistry> registry, std::vector<FromChannel> taken)
      : registry_(std::move(registry)), taken_(std::move(taken)) {}
  TakenValues(TakenValues&& other) noexcept
      : registry_(std::move(other.registry_)), taken_(std::exchange(other.taken_, {})) {}
  TakenValues& operator=(TakenValues&& other) noexcept {
    if (this != &other) {
      give_back();
      registry_ = std::move(other.registry_);
      taken_ = std::exchange(other.taken_, {});
    }
    return *this;
  }
  TakenValues(const TakenValues&) = delete;
  TakenValues& operator=(const TakenValues&) = delete;
  ~TakenValues() { give_back(); }

  // The values reached their receiver: nothing goes back.
  void delivered() { taken_.clear(); }
  bool empty() const { return taken_.empty(); }

 private:
  void give_back() noexcept;

  std::weak_ptr<ChannelRegistry> registry_;
  std::vector<FromChannel> taken_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_WAITS_TAKEN_VALUES_H_
