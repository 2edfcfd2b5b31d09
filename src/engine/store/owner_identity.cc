#include "engine/store/owner_identity.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

namespace flowloom {
namespace {

std::string first_line(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The process's start, from its clock ticks since boot (/proc/self/stat,
// field 22, after the parenthesised command name) and the boot's time
// (btime of /proc/stat); 0 where either is missing.
int64_t process_start_ms() {
  const std::string stat = first_line("/proc/self/stat");
  const std::size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      ticks = std::stoull(field);
      break;
    }
  }
  std::ifstream proc_stat("/proc/stat");
  std::string key;
  long long boot_seconds = 0;
  while (proc_stat >> key) {
    if (key == "btime") {
      proc_stat >> boot_seconds;
      break;
    }
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks == 0 || boot_seconds == 0 || ticks_per_second <= 0) return 0;
  return boot_seconds * 1000 + static_cast<int64_t>(ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
}

}  // namespace

OwnerIdentity OwnerIdentity::of_this_process(std::string owner) {
  OwnerIdentity identity;
  identity.owner = std::move(owner);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) identity.host = host;
  identity.boot = first_line("/proc/sys/kernel/random/boot_id");
  identity.pid = getpid();
  try {
    identity.started_ms = process_start_ms();
  } catch (...) {  // a field that is not a number: unknown
    identity.started_ms = 0;
  }
  return identity;
}

}  // namespace flowloom
