// Signals: values addressed to one run. A run's signal `name` waits in a
// channel of that run's own, named so that no other run's and no
// published channel's name is the same; a node waits for it as for a
// channel value (min 1), with every wait (any-of, all-of, timers) that
// channels have. Such a channel that does not exist yet is an empty one.
//
// A decoded signal condition names the signal only (its run is not known
// where callbacks' results are decoded); the run binds it to its own
// channel when its node suspends. What a run shows of its waits and
// events names signals again, never their channels.
#ifndef FLOWLOOM_ENGINE_WAITS_SIGNAL_CHANNELS_H_
#define FLOWLOOM_ENGINE_WAITS_SIGNAL_CHANNELS_H_

#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

// The channel of a condition that waits for the signal `name` of the run
// the waiting node belongs to.
std::string unbound_signal_channel(std::string_view name);
// The channel that keeps the signal `name` of the run `run`.
std::string signal_channel(std::string_view run, std::string_view name);
// What the names of the run's signal channels start with.
std::string signal_channel_prefix(std::string_view run);

// Whether `channel` is a signal's (bound or not).
bool is_signal_channel(std::string_view channel);
// The signal's name of a signal channel, or nullopt for any other channel.
std::optional<std::string> signal_name(std::string_view channel);

// Binds the request's signal conditions to the run's channels.
void bind_signals(WaitRequest& request, std::string_view run);

// A wait request's value (wait_request_value) or a wait event's value
// (wait_event_value) as its run shows it: each signal channel's condition
// {"kind": "signal", "name": ...}, its event {"condition": "signal",
// "name": ..., "value": ...}, and in the list of an any-of or all-of event
// {"signal": name, "value": ...}.
Json present_signals(Json value);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_WAITS_SIGNAL_CHANNELS_H_
