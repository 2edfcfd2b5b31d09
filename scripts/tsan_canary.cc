// A deliberate data race between a run-loop task and the host thread. Built
// and run only in ThreadSanitizer builds: the test passes when the race is
// reported, proving that scripts/tsan.supp does not hide races in tasks.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>

#include "engine/runtime/run_loop_pool.h"
#include "engine/testing/pool_test_support.h"

namespace {

int racy_value = 0;  // written by both threads without synchronisation

asio::awaitable<void> bump(flowloom::testing::Counter& done) {
  ++racy_value;
  done.add();
  co_return;
}

}  // namespace

int main() {
  flowloom::testing::Counter done;
  asio::co_spawn(flowloom::run_loop_context(), bump(done), asio::detached);
  ++racy_value;
  done.wait_for_at_least(1);
  std::printf("racy value %d\n", racy_value);
  return 0;
}
