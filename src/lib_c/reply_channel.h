// ReplyChannel: a one-shot hand-over of one result from a run's task to the
// host thread blocked on it. If the sending end is destroyed without sending
// (the task ended abnormally), the receiver learns that the channel closed.
// Thread safety: send from any thread, receive from one (non-pool) thread.
#ifndef FLOWLOOM_LIB_C_REPLY_CHANNEL_H_
#define FLOWLOOM_LIB_C_REPLY_CHANNEL_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/node_thread_pool.h"

namespace flowloom::detail {

template <class T>
class ReplyChannel {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::optional<T> value;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { finish(std::nullopt); }
    void send(T value) { finish(std::move(value)); }

   private:
    void finish(std::optional<T> value) {
      if (!slot_) return;
      std::shared_ptr<Slot> slot = std::move(slot_);
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->value = std::move(value);
      slot->closed = true;
      slot->cv.notify_one();
    }
    std::shared_ptr<Slot> slot_;
  };

  Sender sender() { return Sender(slot_); }

  // Blocks until the result arrives; nullopt when the sender went away.
  std::optional<T> receive() {
    BlockedNodeThread blocked;  // a node thread blocked here gets a stand-in
    std::unique_lock<std::mutex> lock(slot_->mu);
    slot_->cv.wait(lock, [&] { return slot_->closed; });
    return std::move(slot_->value);
  }

 private:
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_REPLY_CHANNEL_H_
