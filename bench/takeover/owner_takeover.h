// How long a run waits after the process that drives it dies, and how long
// a cancel by id takes to stop a run another process drives: a child
// process (this program, called with "hold <url> <id>") starts a durable
// run whose node waits on a channel and says so; it is killed with SIGKILL,
// and this process resumes the run, again while it is refused, until it is
// accepted. One sample is the time from the kill's end (the child reaped)
// to the accepted resume.
#ifndef FLOWLOOM_BENCH_TAKEOVER_OWNER_TAKEOVER_H_
#define FLOWLOOM_BENCH_TAKEOVER_OWNER_TAKEOVER_H_

#include <string>

namespace flowloom::bench {

struct TakeoverFigures {
  double median_ms = 0;
  double worst_ms = 0;
  int samples = 0;
};

// `samples` kills on the store at `url` (made when it does not exist).
TakeoverFigures measure_takeover(const std::string& url, int samples);

// How long a cancel by id from this process takes to end a run that
// another process (a holder, as above) drives: from the call to the run's
// record saying "cancelled". `samples` runs on the store at `url`.
TakeoverFigures measure_remote_cancel(const std::string& url, int samples);

// The child's part: starts the run `id` on the store at `url`, writes
// "holding" to its standard output once the run waits, and sleeps.
int hold_run(const char* url, const char* id);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_TAKEOVER_OWNER_TAKEOVER_H_
