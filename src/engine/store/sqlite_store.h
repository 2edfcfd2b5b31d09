// SqliteStore: the embedded store, one SQLite file in WAL mode, shared by
// every process that opens it.
//
// It keeps what every SqlRunStore keeps: channels and their queued values,
// in publication order (a publish returns once its value is committed; a
// take removes its values in one transaction, all or nothing), and durable
// runs (run_records.h): each step of a run is committed only while the
// run's owner holds its lease, judged by this machine's clock as of the
// transaction's start.
//
// Durability: synchronous=NORMAL in WAL mode by default: a commit survives
// the process crashing; a power loss may lose the last commits, never the
// file. With Options::synchronous_full, a commit is on the disk on return.
// The file records its schema in PRAGMA user_version; a file of a newer
// schema, or one that is not a store, is refused on open.
//
// Owners: each store holds a slot of the owners' lock file beside the
// store file ("<path>-owners", see owner_lock_file.h) once it holds an
// owner; an owner whose slot no process holds is dead.
//
// Thread safety: any thread. mu_ serialises every use of the connection
// and of the owners' lock file;
// other processes are kept apart by SQLite's own file locks (writes begin
// IMMEDIATE, and wait up to kBusyTimeoutMs for another writer). Before each
// transaction the file is checked to be the one at its path.
#ifndef FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_
#define FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/store/owner_lock_file.h"
#include "engine/store/sql_run_store.h"
#include "engine/store/sqlite_database.h"

namespace flowloom {

class SqliteStore final : public SqlRunStore {
 public:
  static constexpr int kBusyTimeoutMs = 5000;

  struct Options {
    // The most pages the file may grow to (0: SQLite's own limit). A store
    // that reaches it fails every write as a full disk would.
    int64_t max_pages = 0;
    // synchronous=FULL: each commit waits until the disk has it.
    bool synchronous_full = false;
  };

  // Opens the store file at `path`, making it (owner-only) with the schema
  // when it does not exist.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, Options options);
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path) { return open(path, Options()); }

  Status transaction(Access access, const std::function<Status(SqlSession&)>& body) override LOCKS_EXCLUDED(mu_);

 protected:
  Result<int64_t> lock_owner() override LOCKS_EXCLUDED(mu_);
  // The kernel keeps a slot's lock for as long as its process lives.
  Result<bool> relock_owner() override { return false; }
  // Called inside a transaction, and so under mu_.
  Result<std::vector<int64_t>> free_owner_keys(SqlSession& session, const std::vector<int64_t>& keys) override;

 private:
  SqliteStore(std::unique_ptr<SqliteDatabase> database, std::unique_ptr<OwnerLockFile> owners);
  Status prepare_schema() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status in_transaction(Access access, const std::function<Status(SqlSession&)>& body)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  std::unique_ptr<SqliteDatabase> database_ GUARDED_BY(mu_);
  const std::unique_ptr<OwnerLockFile> owners_ PT_GUARDED_BY(mu_);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_
