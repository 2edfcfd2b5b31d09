// Wait evaluation: any-of / all-of waits over channel and timer conditions.
//
// The waits are coroutines on the run-loop pool. A sleeping wait holds no
// thread and at most one timer. Each wait takes its notifier ticket before
// every check step, so a publish landing between the check and the sleep
// still wakes it. The engine parts a wait uses are held by the coroutine for
// its whole life. When `abandon` is given and fires, the wait ends with
// "wait abandoned" without taking any further value.
#ifndef FLOWLOOM_ENGINE_WAIT_EVALUATION_H_
#define FLOWLOOM_ENGINE_WAIT_EVALUATION_H_

#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/result.h"
#include "engine/wait_records.h"

namespace flowloom {

class WaitAbandon;

asio::awaitable<Result<WaitEvent>> wait_for_any_of_async(Engine engine, std::vector<WaitCondition> conditions,
                                                         std::shared_ptr<WaitAbandon> abandon = nullptr);

asio::awaitable<Result<WaitEvent>> wait_for_all_of_async(Engine engine, std::vector<WaitCondition> conditions,
                                                         std::shared_ptr<WaitAbandon> abandon = nullptr);

asio::awaitable<Result<WaitEvent>> _wait_request_async(Engine engine, WaitRequest request,
                                                      std::shared_ptr<WaitAbandon> abandon = nullptr);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_WAIT_EVALUATION_H_
