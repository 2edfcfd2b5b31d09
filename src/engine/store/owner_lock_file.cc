/*
 * Gives each engine on a machine one byte of a shared side file as its liveness lock: open() opens
 * or makes the file, hold_free_slot() takes a write lock on the lowest byte that no other open
 * description holds, and held_elsewhere() asks the kernel whether some other description holds a
 * given byte now.
 */
#include "engine/store/owner_lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flowloom {
namespace {

// More engines than this on one store file would be a fault of their own.
constexpr int64_t kMostSlots = 1 << 20;

// A one-byte range at absolute offset `slot`, so slot N is byte N of the file.
struct flock slot_lock(short type, int64_t slot) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  return lock;
}

}  // namespace

Result<std::unique_ptr<OwnerLockFile>> OwnerLockFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error{"store " + path + ": cannot open its owners' lock file: " + std::strerror(errno),
                 ErrorCode::kStoreFailed};
  }
  return std::unique_ptr<OwnerLockFile>(new OwnerLockFile(path, fd));
}

OwnerLockFile::~OwnerLockFile() { ::close(fd_); }

Result<int64_t> OwnerLockFile::hold_free_slot() {
  if (held_ >= 0) return held_;
  for (int64_t slot = 0; slot < kMostSlots; ++slot) {
    struct flock lock = slot_lock(F_WRLCK, slot);
    // F_OFD_SETLK never waits: EAGAIN or EACCES means another description holds this byte, so the
    // scan moves to the next one.
    if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
      held_ = slot;
      return slot;
    }
    if (errno != EAGAIN && errno != EACCES) {
      return Error{"store " + path_ + ": cannot lock its owners' lock file: " + std::strerror(errno),
                   ErrorCode::kStoreFailed};
    }
  }
  return Error{"store " + path_ + ": every slot of its owners' lock file is held", ErrorCode::kStoreFailed};
}

bool OwnerLockFile::held_elsewhere(int64_t slot) const {
  // The slot this file holds is never held elsewhere, so no kernel call is needed.
  if (slot == held_) return false;
  struct flock lock = slot_lock(F_WRLCK, slot);
  if (::fcntl(fd_, F_OFD_GETLK, &lock) != 0) return true;
  // F_OFD_GETLK sets l_type to F_UNLCK when nothing would block the lock; any other type means a
  // holder exists.
  return lock.l_type != F_UNLCK;
}

}  // namespace flowloom
