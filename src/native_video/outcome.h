// Results of the native player's protocol code: a value or one lower-case error text. Failures are values
// here, never exceptions, because every caller turns them into a reply or a final output of its own.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quillmarsh::native_video {

// Success, or a failure with its text.
class [[nodiscard]] Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // The failure's text; empty on success.
  const std::string& error() const { return text_; }

  bool operator==(const Status&) const = default;

 private:
  Status() = default;
  explicit Status(std::string text) : failed_(true), text_(std::move(text)) {}
  bool failed_ = false;
  std::string text_;
};

// A value, or a failure with its text.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  static Outcome failure(std::string text) { return Outcome(Failed{std::move(text)}); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).text; }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  struct Failed {
    std::string text;
  };
  explicit Outcome(Failed failed) : state_(std::in_place_index<1>, std::move(failed)) {}
  std::variant<T, Failed> state_;
};

}  // namespace quillmarsh::native_video
