// DomainError: what the program's services raise when a request cannot be
// done (the thing is not there, the input breaks a rule, the caller may not,
// the work failed). It knows no HTTP: the server's dispatcher turns it into
// the answer {"detail": message} with the status of its kind, exactly as an
// HTTP handler's own error of the same kind would be answered.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quillmarsh::util {

class DomainError : public std::exception {
 public:
  enum class Kind { NotFound, Invalid, Unauthorized, Forbidden, TooMany, Internal, Unavailable };

  DomainError(Kind kind, std::string message);

  static DomainError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static DomainError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static DomainError unauthorized(std::string message) { return {Kind::Unauthorized, std::move(message)}; }
  static DomainError forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  static DomainError too_many(std::string message) { return {Kind::TooMany, std::move(message)}; }
  static DomainError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static DomainError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }

  // Lower-level failures as Internal errors with their prefixes.
  static DomainError from_sqlite(const std::exception& error);  // "Database error: {}"
  static DomainError from_io(const std::exception& error);      // "IO error: {}" (clipped for echo)
  static DomainError from_pool(const std::exception& error);    // "Connection pool error: {}"

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The one-line text form the logs have always used: "Not found: {}",
  // "Bad request: {}", "Internal error: {}", ...
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
  std::string text_;
};

// The prefix of text() for `kind`.
std::string_view domain_error_prefix(DomainError::Kind kind);

}  // namespace quillmarsh::util
