// Result<T>: a value or a failure: a one-line message and its kind. Engine
// operations report contract failures this way; exceptions never carry them
// across layers. Code decides by an error's kind, never by its text.
#ifndef FLOWLOOM_ENGINE_BASE_RESULT_H_
#define FLOWLOOM_ENGINE_BASE_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace flowloom {

// What kind of failure an Error is. Hosts see it by name (error_code_name)
// beside the message; the names are part of the interface.
enum class ErrorCode : uint8_t {
  kFailed,          // "failed": none of the kinds below
  kInvalidRequest,  // "invalid_request": the caller's input is wrong
  kCancelled,       // "cancelled": the run was cancelled or interrupted
  kDeadline,        // "deadline": the run's deadline passed
  kStepLimit,       // "step_limit": the run reached its step limit
  kNodeFailed,      // "node_failed": a node's callback failed for good
  kRunHeld,         // "run_held": another engine drives the run
  kRunEnded,        // "run_ended": the run has ended
  kNotFound,        // "not_found": no such run, channel or node
  kStoreFailed,     // "store_failed": the store could not do it
  kDetached,        // "detached": the run was left to its store
  kJoinIncomplete,  // "join_incomplete": the run had no work left while a join was short
};

std::string_view error_code_name(ErrorCode code);

// A failure message with the system's exact text, and its kind.
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kFailed;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Assumes ok().
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Assumes !ok().
  const std::string& error() const& { return std::get<1>(data_).message; }
  std::string&& error() && { return std::move(std::get<1>(data_).message); }
  ErrorCode code() const { return std::get<1>(data_).code; }
  Error take_error() && { return std::move(std::get<1>(data_)); }

 private:
  std::variant<T, Error> data_;
};

// Success or a failure.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Assume !ok().
  const std::string& error() const& { return error_->message; }
  std::string&& error() && { return std::move(error_->message); }
  ErrorCode code() const { return error_->code; }
  Error take_error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_RESULT_H_
