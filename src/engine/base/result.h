// Result<T>: a value or a one-line failure message. Engine operations report
// contract failures this way; exceptions never carry them across layers.
#ifndef FLOWLOOM_ENGINE_BASE_RESULT_H_
#define FLOWLOOM_ENGINE_BASE_RESULT_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace flowloom {

// A failure message with the system's exact text.
struct Error {
  std::string message;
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
  Error take_error() && { return std::move(std::get<1>(data_)); }

 private:
  std::variant<T, Error> data_;
};

// Success or a failure message.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error.message)) {}  // NOLINT
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return *error_; }
  std::string&& error() && { return std::move(*error_); }

 private:
  std::optional<std::string> error_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_RESULT_H_
