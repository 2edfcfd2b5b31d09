// SqlRunStore's owners: registering, keeping and releasing this store's
// owner, and freeing the runs of owners that died (run_store.h).
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/store/sql_run_store.h"
#include "engine/store/stored_rows.h"

namespace flowloom {

using Ending = SqlSession::Ending;

Status SqlRunStore::hold_owner(OwnerIdentity& who) {
  // The lock comes first, and its key is recorded in the registration. owner_ is set only after
  // both succeed, so keep_owner never sees a half-held owner.
  Result<int64_t> key = lock_owner();
  if (!key) return std::move(key).take_error();
  who.lock_key = *key;
  if (Status s = register_owner(who); !s) return s;
  MutexLock lock(&owner_mu_);
  owner_ = who;
  return Status::success();
}

Status SqlRunStore::register_owner(const OwnerIdentity& who) {
  return transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    // An owner registered with this key before is dead: the key's lock is
    // this owner's now.
    if (Status freed = free_runs_of_dead_owners(s, who.owner); !freed) return freed;
    return s.run({sql_.register_owner, {who.owner, who.lock_key, who.host, who.boot, who.pid, who.started_ms}}, {},
                 Ending::kCommits);
  });
}

Result<bool> SqlRunStore::keep_owner() {
  std::optional<OwnerIdentity> who;
  {
    MutexLock lock(&owner_mu_);
    // Copied under the mutex, so no database work runs while the mutex is held.
    who = owner_;
  }
  if (!who) return false;
  Result<bool> lost = relock_owner();
  // Returns false when the lock was held throughout, and errors as they are. The result is true
  // only when the lock had been lost and the owner was registered again.
  if (!lost || !*lost) return lost;
  // Another engine may have found it dead meanwhile and forgotten it.
  if (Status s = register_owner(*who); !s) return std::move(s).take_error();
  return true;
}

Status SqlRunStore::release_owner(std::string_view owner) {
  const std::string owners = channels_text({std::string(owner)});
  return transaction(Access::kWrite, [&](SqlSession& s) {
    std::vector<SqlStatement> batch{{sql_.free_runs_of, {owners}}, {sql_.forget_owners, {owners}}};
    notify(kClaimableNotice, batch);
    return s.batch(batch, {}, Ending::kCommits);
  });
}

bool SqlRunStore::looks_for_dead_owners_now() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t due = next_owner_look_ms_.load(std::memory_order_relaxed);
  // When several callers are due at once, the compare-exchange lets only one win and move the next
  // look kOwnerLookMs ahead. The others read false.
  return now >= due && next_owner_look_ms_.compare_exchange_strong(due, now + kOwnerLookMs, std::memory_order_relaxed);
}

Status SqlRunStore::free_runs_of_dead_owners(SqlSession& session, std::string_view self) {
  std::vector<std::string> owners;
  std::vector<int64_t> keys;
  // Every owner but `self`, with its lock key. An owner whose key free_owner_keys reports free is
  // taken as dead.
  Status read = session.run({sql_.other_owners, {self}}, [&](std::size_t, const SqlRow& row) {
    owners.emplace_back(row.text(0));
    keys.push_back(row.integer(1));
  });
  if (!read || owners.empty()) return read;
  Result<std::vector<int64_t>> free = free_owner_keys(session, keys);
  if (!free) return std::move(free).take_error();
  const std::set<int64_t> free_keys(free->begin(), free->end());
  std::vector<std::string> dead;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (free_keys.contains(keys[i])) dead.push_back(std::move(owners[i]));
  }
  if (dead.empty()) return Status::success();
  const std::string list = channels_text(dead);
  std::vector<SqlStatement> batch{{sql_.free_runs_of, {list}}, {sql_.forget_owners, {list}}};
  notify(kClaimableNotice, batch);
  // Without an ending of its own: the writes belong to the caller's transaction and commit with
  // it.
  return session.batch(batch, {});
}

}  // namespace flowloom
