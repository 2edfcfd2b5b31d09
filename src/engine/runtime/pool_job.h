// PoolJob: the unit of work of a node thread pool.
#ifndef FLOWLOOM_ENGINE_RUNTIME_POOL_JOB_H_
#define FLOWLOOM_ENGINE_RUNTIME_POOL_JOB_H_

#include <memory>
#include <type_traits>
#include <utility>

namespace flowloom {

// A heap-allocated run-once job. Its destructor may run on any thread.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() = 0;
};

template <class F>
std::unique_ptr<PoolJob> make_pool_job(F&& f) {
  struct Impl final : PoolJob {
    explicit Impl(F&& g) : fn(std::forward<F>(g)) {}
    void run() override { fn(); }
    std::decay_t<F> fn;
  };
  return std::make_unique<Impl>(std::forward<F>(f));
}

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_POOL_JOB_H_
