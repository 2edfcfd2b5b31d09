// What a wait needs from its engine, and which of its conditions must hold.
#ifndef FLOWLOOM_ENGINE_WAITS_WAIT_PARTS_H_
#define FLOWLOOM_ENGINE_WAITS_WAIT_PARTS_H_

#include <memory>

namespace flowloom {

class ChannelNotifier;
class ChannelRegistry;

// Whether any one (kAnyOf) or every one (kAllOf) of a wait's conditions must
// hold for it to end.
enum class WaitKind { kAnyOf, kAllOf };

// The engine parts a wait uses; a wait holds them for its whole life.
struct WaitParts {
  std::shared_ptr<ChannelRegistry> channels;
  std::shared_ptr<ChannelNotifier> notifier;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_WAITS_WAIT_PARTS_H_
