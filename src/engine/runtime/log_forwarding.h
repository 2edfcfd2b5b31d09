// Log forwarding: the diagnostic lines, handed to a host's sink in batches
// from one thread of the library's own, so that no thread that logs (a node
// or run-loop thread) ever calls the host for a line.
//
// While a sink is set, debug_enabled() is true and every line log_line()
// writes is also queued, in order, for the sink. The forwarding thread,
// "flowloom-log", starts with the first sink of a process and is never
// joined; it calls the sink with whatever lines have queued since its last
// call. A sink replaced or removed gets no line logged afterwards (lines
// already queued still reach the sink that is current when they are handed
// over). Thread safety: every function may be called from any thread.
#ifndef FLOWLOOM_ENGINE_RUNTIME_LOG_FORWARDING_H_
#define FLOWLOOM_ENGINE_RUNTIME_LOG_FORWARDING_H_

#include <functional>
#include <string>
#include <vector>

#include "engine/base/result.h"

namespace flowloom {

// Called on the forwarding thread with a batch of lines (without newlines).
// An exception it throws is dropped with its batch.
using LogSink = std::function<void(const std::vector<std::string>& lines)>;

// Sets the sink; an empty one stops forwarding. Once it returns, the
// previous sink is never called again (it may be released), unless a sink
// calls this itself. Fails, leaving forwarding off, when the forwarding
// thread cannot be started.
Status set_log_sink(LogSink sink);

// True while a sink is set (one load).
bool log_forwarding_on();

// Queues a line for the sink; dropped when none is set.
void forward_log_line(std::string line);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_LOG_FORWARDING_H_
