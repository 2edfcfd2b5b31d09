// SqliteStore: the embedded store, one SQLite file in WAL mode, shared by
// every process that opens it.
//
// What it keeps so far: channels and their queued values, in publication
// order. A publish returns once its value is committed; a take removes its
// values in one transaction, all or nothing.
//
// Durability: synchronous=NORMAL in WAL mode. A commit survives the process
// crashing; a power loss may lose the last commits, never the file.
// The file records its schema in PRAGMA user_version; a file of a newer
// schema, or one that is not a store, is refused on open.
//
// Thread safety: any thread. mu_ serialises every use of the connection;
// other processes are kept apart by SQLite's own file locks (writes begin
// IMMEDIATE, and wait up to kBusyTimeoutMs for another writer).
#ifndef FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_
#define FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/store/sqlite_database.h"

namespace flowloom {

class SqliteStore {
 public:
  // The schema this library writes, and the newest it reads.
  static constexpr int64_t kSchemaVersion = 1;
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens the store file at `path`, making it (owner-only) with the schema
  // when it does not exist.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path);

  // Creates the channel; an existing channel keeps its values.
  Status add_channel(std::string_view name) LOCKS_EXCLUDED(mu_);
  // Appends `value` (a JSON text) to the channel, committed on return.
  // "Unknown channel `<name>`" for a channel never added.
  Status publish(std::string_view channel, std::string_view value) LOCKS_EXCLUDED(mu_);
  // Takes the oldest values of the channel: between `min` and `max` of them
  // (max 0: exactly `min`), or none while fewer than `min` are queued.
  Result<std::vector<std::string>> take(std::string_view channel, uint64_t min, uint64_t max) LOCKS_EXCLUDED(mu_);
  // How many values the channel holds.
  Result<uint64_t> queued(std::string_view channel) LOCKS_EXCLUDED(mu_);

 private:
  explicit SqliteStore(std::unique_ptr<SqliteDatabase> database) : database_(std::move(database)) {}
  Status prepare_schema() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status channel_exists(std::string_view channel) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs `body` in one IMMEDIATE transaction, committed when it succeeds
  // and rolled back otherwise.
  Status in_transaction(const std::function<Status()>& body) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  std::unique_ptr<SqliteDatabase> database_ GUARDED_BY(mu_);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_
