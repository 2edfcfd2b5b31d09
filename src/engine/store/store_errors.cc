/*
 * Builds the store's refusals, each with a fixed wording and error code, and lets RunLease pick
 * among them. RunLease reads a run's row and checks, in this order, whether the run exists,
 * whether it has ended, and whether its lease lets the caller change or claim it.
 */
#include "engine/store/store_errors.h"

#include <algorithm>
#include <cstdio>

namespace flowloom {

std::string quoted_run(std::string_view id) { return "run `" + std::string(id) + "`"; }

Error no_such_run(std::string_view id) { return Error{"no " + quoted_run(id) + " in the store", ErrorCode::kNotFound}; }

Error run_ended(std::string_view id) { return Error{quoted_run(id) + " has ended", ErrorCode::kRunEnded}; }

Error run_held(std::string_view id, std::string_view holder, int64_t lease_left_ms) {
  std::string message = quoted_run(id) + " is driven by another engine";
  if (!holder.empty()) message += " (" + std::string(holder) + ")";
  char left[32];
  // Negative time left shows as 0.0, and milliseconds become seconds with one decimal: 1500 gives
  // "1.5". Thirty-two bytes hold any int64 divided by 1000.
  std::snprintf(left, sizeof left, "%.1f", static_cast<double>(std::max<int64_t>(lease_left_ms, 0)) / 1000);
  return Error{message + ", whose lease has not expired (" + left + " s left)", ErrorCode::kRunHeld};
}

Error lease_passed(std::string_view id) {
  return Error{quoted_run(id) + " is no longer driven by this engine: its lease passed to another",
               ErrorCode::kRunHeld};
}

Error run_exists(std::string_view id) {
  return Error{"a run with id `" + std::string(id) + "` exists already", ErrorCode::kInvalidRequest};
}

Error unknown_channel(std::string_view name) {
  return Error{"Unknown channel `" + std::string(name) + "`", ErrorCode::kNotFound};
}

Error not_retryable(std::string_view id, std::string_view status) {
  // For example, "running" gives "run `r` goes on: …", and "finished" gives "run `r` has finished:
  // …".
  return Error{quoted_run(id) + (status == "running" ? " goes on" : " has " + std::string(status)) +
                   ": only a failed or cancelled run can be retried",
               ErrorCode::kInvalidRequest};
}

// Each status other than "running" counts as ended. holder and lease_left_ms are left at "" and 0.
RunLease RunLease::of(const SqlRow& row) {
  RunLease lease;
  lease.found = true;
  lease.status = row.text(0);
  lease.ended = lease.status != "running";
  lease.owner = row.text(1);
  lease.live = row.integer(2) != 0;
  return lease;
}

Status RunLease::lets_change(std::string_view id, std::string_view owner) const {
  if (!found) return no_such_run(id);
  if (ended) return run_ended(id);
  // Even the owner's own lease fails once it is no longer live.
  if (this->owner != owner || !live) return lease_passed(id);
  return Status::success();
}

Status RunLease::lets_claim(std::string_view id, std::string_view owner) const {
  if (!found) return no_such_run(id);
  if (ended) return run_ended(id);
  // A claim passes when the caller already owns the run or no lease is live. Only a live lease
  // held by another owner refuses it.
  if (this->owner != owner && live) return run_held(id, holder, lease_left_ms);
  return Status::success();
}

}  // namespace flowloom
