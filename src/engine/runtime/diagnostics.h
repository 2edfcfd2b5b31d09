// Diagnostic log and thread names.
//
// log_line() writes "[vuviruza-rizaz][<thread name>] <message>\n" to standard
// output as one locked write when the DEBUG switch is on. The switch is read
// from the environment once, on first use, and never changes afterwards.
// Thread safety: every function may be called from any thread.
#ifndef FLOWLOOM_ENGINE_RUNTIME_DIAGNOSTICS_H_
#define FLOWLOOM_ENGINE_RUNTIME_DIAGNOSTICS_H_

#include <string>
#include <string_view>

namespace flowloom {

// True when DEBUG, trimmed and ASCII-lower-cased, is "1", "on", "yes" or "true".
bool debug_switch_from_value(std::string_view value);

// True when lines are wanted: the process-wide switch (computed once) is
// on, or a host has a log sink set (log_forwarding.h).
bool debug_enabled();

// Writes one diagnostic line to standard output if the switch is on, and
// hands it to the host's log sink if one is set. A failed write is ignored.
// Callers that build the message test debug_enabled() first, so a switched-off
// log costs one flag test and no allocation.
void log_line(std::string_view message);

// Gives the calling thread its name: kept for log lines (up to 63 bytes),
// and set as the operating system's thread name (cut to the platform's
// limit); neither cut splits a UTF-8 sequence.
void set_current_thread_name(std::string_view name);

// The calling thread's name, or "unnamed" for threads we did not start.
// Valid until the thread's name changes or the thread ends.
std::string_view current_thread_name();

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_DIAGNOSTICS_H_
