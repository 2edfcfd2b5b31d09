#include "engine/base/short_time_slice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace flowloom {
namespace {

// The slice asked for; kernels clamp it to their own minimum (0.1 ms).
constexpr uint64_t kSliceNanoseconds = 100'000;

// The kernel's struct sched_attr, first version (<linux/sched/types.h>
// cannot be included beside <sched.h>). For SCHED_OTHER, sched_runtime is
// the requested slice.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};

}  // namespace

void request_short_time_slice() {
#ifdef SYS_sched_setattr
  if (sched_getscheduler(0) != SCHED_OTHER) return;  // a host's real-time or batch choice stays
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  if (nice == -1 && errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;  // setting the policy would otherwise reset it
  attr.sched_runtime = kSliceNanoseconds;
  (void)syscall(SYS_sched_setattr, 0, &attr, 0u);
#endif
}

}  // namespace flowloom
