// StoreUrl: where an engine keeps what must outlive its process, as a URL
// in the form Python users know from SQLAlchemy:
//   sqlite:///relative/path.db   a file relative to the working directory
//   sqlite:////abs/path.db       an absolute path (the fourth slash is the root)
//   ...?synchronous=full         commits wait until the disk has them
//   postgresql://...             a server database (libpq's own URL form)
//   ...?retention=<seconds>      either kind: ended runs go once that old
//   ...?history=off              either kind: steps keep no history
// (settings joined by `&`).
// Plain values; no thread runs here.
#ifndef FLOWLOOM_ENGINE_STORE_STORE_URL_H_
#define FLOWLOOM_ENGINE_STORE_STORE_URL_H_

#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace flowloom {

struct StoreUrl {
  enum class Kind { kSqlite, kPostgresql };
  Kind kind = Kind::kSqlite;
  // kSqlite: the file's path, as given (relative or absolute); kPostgresql:
  // the whole URL, for libpq. Never written to the diagnostic log.
  std::string location;
  // kSqlite: each commit waits until the disk has it, so a power loss loses
  // nothing committed (otherwise a commit survives the process, and a power
  // loss may lose the last ones).
  bool synchronous_full = false;
  // Ended runs are removed, with their history, once they ended this long
  // ago (0: kept until removed by hand). Not part of `location`.
  int64_t retention_ms = 0;
  // Each durable step records what it did (run_records.h: HistoryEntry).
  bool history = true;
};

// Every failure reads "invalid store URL: <what>"; it names the scheme or the
// part that is wrong, never the whole URL (it may hold a password).
Result<StoreUrl> parse_store_url(std::string_view url);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STORE_URL_H_
