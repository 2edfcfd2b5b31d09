#include "engine/host/engine_store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/random_id.h"
#include "engine/graph/run_controls.h"
#include "engine/host/run_retention.h"
#include "engine/store/owner_identity.h"
#include "engine/store/pg_store.h"
#include "engine/store/sql_dialect.h"
#include "engine/store/sqlite_store.h"
#include "engine/store/store_url.h"

namespace flowloom {
namespace {

// FLOWLOOM_STORE_LEASE_MS, within [100 ms, 1 hour]; `fallback` when unset or
// not a number.
int64_t lease_ms_from_environment(int64_t fallback) {
  const char* text = std::getenv("FLOWLOOM_STORE_LEASE_MS");
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') return fallback;
  return std::clamp<int64_t>(value, 100, 3'600'000);
}

// How often an engine checks its owner's lock and looks for runs of owners
// that died.
constexpr int64_t kOwnerCheckMs = 500;

}  // namespace

Result<std::shared_ptr<DurableStore>> open_durable_store(std::string_view url, int64_t max_pages) {
  Result<StoreUrl> parsed = parse_store_url(url);
  if (!parsed) return std::move(parsed).take_error();
  std::shared_ptr<RunStore> store;
  std::shared_ptr<PgStore> server;
  if (parsed->kind == StoreUrl::Kind::kSqlite) {
    Result<std::unique_ptr<SqliteStore>> file =
        SqliteStore::open(parsed->location, SqliteStore::Options{max_pages, parsed->synchronous_full});
    if (!file) return std::move(file).take_error();
    store = std::move(*file);
  } else {
    Result<std::unique_ptr<PgStore>> opened = PgStore::open(parsed->location);
    if (!opened) return std::move(opened).take_error();
    server = std::move(*opened);
    store = server;
  }
  // An engine that may not register (a role that may only read the store)
  // still reads; the runs it could drive are then covered by their leases
  // alone, and every write it tries fails on its own.
  OwnerIdentity me = OwnerIdentity::of_this_process(random_id());
  const bool holds_owner = static_cast<bool>(store->hold_owner(me));
  auto durable = std::make_shared<DurableStore>(store, me.owner);
  durable->holds_owner = holds_owner;
  durable->engine_name = "pid " + std::to_string(me.pid) + " on " + me.host;
  durable->keeps_history = parsed->history;
  durable->lease_ms = lease_ms_from_environment(durable->lease_ms);
  const int64_t retention_ms = parsed->retention_ms;
  const auto retention_period = std::chrono::milliseconds(std::clamp<int64_t>(retention_ms / 4, 1'000, 60'000));
  auto last_purge = std::make_shared<std::chrono::steady_clock::time_point>();
  // The watch and the listener are parts of `durable` and stop before the
  // rest of it goes (~DurableStore): they may use it through a plain pointer.
  DurableStore* const parts = durable.get();
  const auto tell = [parts](std::optional<std::string_view> channel, bool claimable) {
    try {
      if (channel) {
        parts->changes->changed(*channel);
      } else {
        parts->changes->changed_all();
      }
      parts->notifier->signal();
      if (claimable) parts->claimable->signal();
    } catch (...) {
      // The waiting runs would not hear of the change: nothing can go on.
      fatal_internal_failure("a store's change could not be passed on to its waiting runs");
    }
  };
  // Every kOwnerCheckMs: makes sure the owner's lock holds (a lost server
  // session is made again), and has workers look for runs whose owners
  // died. Every lease_ms / 3, and at once after the lock was lost: renews
  // the leases of the runs driven here, stopping the drives of those that
  // passed to other owners. On a file store, whose watch may hear a commit
  // a moment before it shows, every waiting run looks again then too; a
  // server store's notices miss nothing while its listener is connected
  // (and after a reconnection everything is looked at again).
  const bool file_store = !server;
  const auto renewal_period = std::chrono::milliseconds(durable->lease_ms / 3);
  auto last_renewal = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  const auto tick = [parts, tell, file_store, renewal_period, last_renewal, retention_ms, retention_period,
                     last_purge] {
    // A failure is noticed by the runs themselves: their next commit is
    // refused once the lease has passed.
    try {
      Result<bool> lost_lock = parts->store->keep_owner();
      const auto now = std::chrono::steady_clock::now();
      if ((lost_lock && *lost_lock) || now - *last_renewal >= renewal_period) {
        *last_renewal = now;
        Result<std::vector<std::string>> lost = parts->store->renew_leases(parts->owner, parts->driven(),
                                                                           parts->lease_ms);
        if (lost) parts->stop(*lost, lease_passed);
        if (file_store) tell(std::nullopt, true);
      }
      // Ended runs past the retention go, a bounded number each time.
      if (retention_ms > 0 && now - *last_purge >= retention_period) {
        *last_purge = now;
        (void)purge_ended_runs(*parts->store, kEndedStatuses, wall_clock_ms() - retention_ms, 20 * kPurgeBatch);
      }
      // Cancels other engines asked of the runs driven here.
      if (!parts->driven().empty()) {
        if (Result<std::vector<std::string>> asked = parts->store->cancels_asked(parts->owner); asked) {
          parts->stop(*asked, [](std::string_view) { return run_cancelled(); });
        }
      }
    } catch (...) {
    }
    parts->claimable->signal();
  };
  const int tick_ms = static_cast<int>(std::min<int64_t>(kOwnerCheckMs, durable->lease_ms / 3));
  if (server) {
    auto listen = PgListen::start(
        server->url(), server->name(), PgStore::kNotifyChannel,
        [tell, parts](std::string_view notice) {
          if (notice == kClaimableNotice) {
            parts->claimable->signal();
          } else if (notice.starts_with("c:")) {
            tell(notice.substr(2), false);
          } else {  // a lost connection, or a change of unknown channels
            tell(std::nullopt, true);
          }
        },
        tick_ms, tick);
    if (!listen) return std::move(listen).take_error();
    durable->listen = std::move(*listen);
    return durable;
  }
  auto watch = StoreWatch::start(parsed->location, [tell] { tell(std::nullopt, true); }, tick_ms, tick);
  if (!watch) return std::move(watch).take_error();
  durable->watch = std::move(*watch);
  return durable;
}

}  // namespace flowloom
