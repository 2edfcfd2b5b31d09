// The refusals every store words the same way, made here only: hosts and
// tests match their texts. Each names the run or channel, and adds nothing
// its caller knows already. With them, the rules of a run's lease that
// decide them.
#ifndef FLOWLOOM_ENGINE_STORE_STORE_ERRORS_H_
#define FLOWLOOM_ENGINE_STORE_STORE_ERRORS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/store/sql_session.h"

namespace flowloom {

// "run `<id>`", as every message names a run.
std::string quoted_run(std::string_view id);

Error no_such_run(std::string_view id);     // no run `<id>` in the store
Error run_ended(std::string_view id);       // run `<id>` has ended
// ... driven by another engine (<holder>), whose lease has not expired (<s> s left)
Error run_held(std::string_view id, std::string_view holder, int64_t lease_left_ms);
Error lease_passed(std::string_view id);    // ... no longer driven by this engine: its lease passed to another
Error run_exists(std::string_view id);      // a run with id `<id>` exists already
Error unknown_channel(std::string_view name);  // Unknown channel `<name>`
// run `<id>` goes on (has finished): only a failed or cancelled run can be retried
Error not_retryable(std::string_view id, std::string_view status);

// A run's head as a lease check reads it (RunStatements::lease).
struct RunLease {
  bool found = false;
  bool ended = false;
  std::string status;  // as stored: "running", "finished", "failed" or "cancelled"
  std::string owner;  // "" when none
  bool live = false;  // the lease holds now, by the store's clock
  // Who holds it and for how long, for a refusal (RunStatements::held_by),
  // when the check read them.
  std::string holder;
  int64_t lease_left_ms = 0;

  // Its columns: status, owner, whether the lease holds (1 or 0).
  static RunLease of(const SqlRow& row);
  // Whether `owner` may change the run now: it goes on, and `owner`'s
  // lease holds.
  Status lets_change(std::string_view id, std::string_view owner) const;
  // Whether `owner` may claim the run now: it goes on, and no other
  // owner's lease holds.
  Status lets_claim(std::string_view id, std::string_view owner) const;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STORE_ERRORS_H_
