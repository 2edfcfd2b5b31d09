// OwnerLockFile: the side file beside a store file whose byte-range locks
// show which engines on this machine are alive. Each engine holds a write
// lock on one byte of it (its slot) for as long as its store is open; the
// kernel drops the lock when the process ends, however it ends, so a slot
// no process holds belongs to no living engine. Locks are open file
// description locks: two stores of one process keep each other's slots,
// and closing another descriptor of the file drops nothing.
//
// Ownership: owns its descriptor; closing it (destruction) drops the slot.
// Thread safety: none; its store serialises every use.
#ifndef FLOWLOOM_ENGINE_STORE_OWNER_LOCK_FILE_H_
#define FLOWLOOM_ENGINE_STORE_OWNER_LOCK_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/result.h"

namespace flowloom {

class OwnerLockFile {
 public:
  // Opens (making it, owner-only) the file at `path`.
  static Result<std::unique_ptr<OwnerLockFile>> open(const std::string& path);
  ~OwnerLockFile();
  OwnerLockFile(const OwnerLockFile&) = delete;
  OwnerLockFile& operator=(const OwnerLockFile&) = delete;

  // Locks the lowest slot that no engine holds, and keeps it until
  // destruction; the same slot when one is held already.
  Result<int64_t> hold_free_slot();
  // Whether another open description (another engine) holds `slot` now.
  // A failed check answers true: a live owner must never look dead.
  bool held_elsewhere(int64_t slot) const;

 private:
  OwnerLockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::string path_;
  const int fd_;
  int64_t held_ = -1;  // the slot this file holds, once it holds one
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_OWNER_LOCK_FILE_H_
