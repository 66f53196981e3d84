// AppError: the error of every HTTP handler. Handlers throw it (or let a
// lower-level error become one); the dispatcher turns it into the answer
// {"detail": message} with the variant's status, in one place.
#pragma once

#include "server/http.h"
#include "util/domain_error.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace quillmarsh::server {

class AppError : public std::exception {
 public:
  enum class Kind { NotFound, BadRequest, Unauthorized, Forbidden, TooManyRequests, Internal, ServiceUnavailable, Upstream };

  static AppError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static AppError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static AppError unauthorized(std::string message) { return {Kind::Unauthorized, std::move(message)}; }
  static AppError forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  static AppError too_many_requests(std::string message) { return {Kind::TooManyRequests, std::move(message)}; }
  static AppError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static AppError service_unavailable(std::string message) { return {Kind::ServiceUnavailable, std::move(message)}; }
  // `status` must be a valid HTTP status, 100 to 999.
  static AppError upstream(std::uint16_t status, std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::uint16_t status() const;

  // The one-line text form: "Not found: {}", "Upstream error (502 Bad Gateway): {}", ...
  std::string text() const;
  const char* what() const noexcept override { return text_.c_str(); }

  // {"detail": message}, compact, content type application/json, the status.
  Response into_response() const;

 private:
  AppError(Kind kind, std::string message, std::uint16_t upstream_status = 0);
  Kind kind_;
  std::string message_;
  std::uint16_t upstream_status_;
  std::string text_;
};

// An answer that is complete before any handler work: the plain-text
// refusals of request decoding (415, 400, 422, 413) and the 401 of the
// AuthenticatedUser extractor. Thrown, and sent as it is by the dispatcher.
class RequestRejection : public std::exception {
 public:
  explicit RequestRejection(Response response) : response_(std::move(response)) {}
  const Response& response() const { return response_; }
  const char* what() const noexcept override { return "request rejected"; }

 private:
  Response response_;
};

// Conversions of lower-level failures into Internal errors with their prefixes.
AppError api_error_from_sqlite(const std::exception& error);   // "Database error: {}"
AppError api_error_from_io_error(const std::exception& error); // "IO error: {}"
AppError api_error_from_pool_error(const std::exception& error);  // "Connection pool error: {}"
AppError api_error_from_display(const std::exception& error);  // the text unchanged
// A service's refusal as the handler error of the same kind (same status, same
// message, same text).
AppError api_error_from_domain(const util::DomainError& error);

// Turns any exception escaping a handler into its answer: AppError as itself,
// a service's DomainError as the AppError of its kind,
// SQLite errors as "Database error: {}", pool time-outs as "Connection pool
// error: {}", filesystem/system errors as "IO error: {}", a RequestRejection
// as its plain-text answer, a streamed body's BodyReadError as the
// connection's own 413 or 400, anything else as Internal with its text.
Response response_for_exception(std::exception_ptr error);

}  // namespace quillmarsh::server
