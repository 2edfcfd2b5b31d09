#include "engine/host/engine_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/random_id.h"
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

}  // namespace

Result<std::shared_ptr<DurableStore>> open_durable_store(std::string_view url, int64_t max_pages) {
  Result<StoreUrl> parsed = parse_store_url(url);
  if (!parsed) return std::move(parsed).take_error();
  if (parsed->kind != StoreUrl::Kind::kSqlite) {
    return Error{"invalid store URL: this build keeps stores in SQLite files only (sqlite:///...)"};
  }
  Result<std::unique_ptr<SqliteStore>> store =
      SqliteStore::open(parsed->location, SqliteStore::Options{max_pages, parsed->synchronous_full});
  if (!store) return std::move(store).take_error();
  auto durable = std::make_shared<DurableStore>(std::shared_ptr<RunStore>(std::move(*store)), random_id());
  durable->lease_ms = lease_ms_from_environment(durable->lease_ms);
  // The watch holds the parts it uses, never the DurableStore that owns it.
  const auto tell_waiting_runs = [notifier = durable->notifier] {
    try {
      notifier->signal();
    } catch (...) {
      // The waiting runs would not hear of the change: nothing can go on.
      fatal_internal_failure("a store's change could not be passed on to its waiting runs");
    }
  };
  auto watch = StoreWatch::start(
      parsed->location, tell_waiting_runs, static_cast<int>(durable->lease_ms / 3),
      [store = durable->store, owner = durable->owner, lease_ms = durable->lease_ms, tell_waiting_runs] {
        // A failed renewal is noticed by the runs themselves: their next
        // commit is refused once the lease has passed.
        try {
          (void)store->renew_leases(owner, wall_clock_ms() + lease_ms);
        } catch (...) {
        }
        tell_waiting_runs();  // whatever the file's events missed, a waiting run looks again now
      });
  if (!watch) return std::move(watch).take_error();
  durable->watch = std::move(*watch);
  return durable;
}

}  // namespace flowloom
