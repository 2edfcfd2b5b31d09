// OwnerIdentity: who an engine is, as its store records it beside the
// runs it drives: its owner name (unique per engine, never reused), the
// key of the lock that shows it alive (owner_lock_file.h, or a server's
// advisory lock), and, for people reading the store, the machine and the
// process it runs in (the host's boot identity, the process id and the
// process's start time: together they name one process even where pids
// are reused). Liveness is decided by the lock alone, never by the pid.
#ifndef FLOWLOOM_ENGINE_STORE_OWNER_IDENTITY_H_
#define FLOWLOOM_ENGINE_STORE_OWNER_IDENTITY_H_

#include <cstdint>
#include <string>

namespace flowloom {

struct OwnerIdentity {
  std::string owner;
  int64_t lock_key = 0;  // set by the store that holds the lock
  std::string host;      // the machine's name
  std::string boot;      // the machine's boot identity ("" where unknown)
  int64_t pid = 0;
  int64_t started_ms = 0;  // when the process started (0 where unknown)

  // `owner` as this process: its machine, boot, pid and start time.
  static OwnerIdentity of_this_process(std::string owner);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_OWNER_IDENTITY_H_
