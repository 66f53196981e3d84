/*
 * Turns failures into HTTP answers. Handlers throw an AppError, whose kind selects the status, or
 * let another exception escape; response_for_exception rethrows what it is given, picks a branch
 * by type and returns the finished Response. Lower-level errors first become an AppError through
 * the api_error_from_* conversions, so they share the JSON body built by into_response, while
 * request rejections and body read errors keep their own answers. An AppError builds its text form
 * once, at construction, and what() serves that stored copy.
 */
#include "server/app_error.h"

#include "db/pool.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace quillmarsh::server {
namespace {

// Stands in for the phrase in text() when a status such as 499 has none, so the parentheses never
// hold a bare number.
constexpr std::string_view UNKNOWN_STATUS_PHRASE = "<unknown status code>";

// The registered reason phrase of `code`, or nothing. Beast knows most of
// them, but also a few vendor codes (444, 499, 599) that are not standard,
// and it lacks 418.
std::string_view standard_reason_phrase(std::uint16_t code) {
  switch (code) {
    case 418:
      return "I'm a teapot";
    case 444:
    case 499:
    case 599:
      return {};
    default:
      break;
  }
  auto phrase = http::obsolete_reason(static_cast<http::status>(code));
  // Beast answers an unknown code with this marker, not an empty string; mapping it to empty gives
  // the caller one test for a missing phrase.
  if (phrase == "<unknown-status>") return {};
  return {phrase.data(), phrase.size()};
}

std::string_view text_prefix(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::NotFound:
      return "Not found";
    case AppError::Kind::BadRequest:
      return "Bad request";
    case AppError::Kind::Unauthorized:
      return "Unauthorized";
    case AppError::Kind::Forbidden:
      return "Forbidden";
    case AppError::Kind::TooManyRequests:
      return "Too many requests";
    case AppError::Kind::Internal:
      return "Internal error";
    case AppError::Kind::ServiceUnavailable:
      return "Service unavailable";
    case AppError::Kind::Upstream:
      return "Upstream error";
  }
  // Reached only by a value outside the enum; it matches the 500 that status() falls back to.
  return "Internal error";
}

}  // namespace

AppError::AppError(Kind kind, std::string message, std::uint16_t upstream_status)
    : kind_(kind), message_(std::move(message)), upstream_status_(upstream_status) {
  // Runs in the body because text() reads the kind, message and upstream status, which the
  // initializer list must set first. Storing the result lets what() be noexcept and return a
  // pointer into the object.
  text_ = text();
}

AppError AppError::upstream(std::uint16_t status, std::string message) {
  // The constructor does not check the range, so it is done here: 99 and 1000 throw
  // std::invalid_argument, 100 and 999 pass.
  if (status < 100 || status > 999)
    throw std::invalid_argument(fmt::format("invalid HTTP status for an upstream error: {}", status));
  return {Kind::Upstream, std::move(message), status};
}

std::uint16_t AppError::status() const {
  switch (kind_) {
    case Kind::NotFound:
      return 404;
    case Kind::BadRequest:
      return 400;
    case Kind::Unauthorized:
      return 401;
    case Kind::Forbidden:
      return 403;
    case Kind::TooManyRequests:
      return 429;
    case Kind::Internal:
      return 500;
    case Kind::ServiceUnavailable:
      return 503;
    case Kind::Upstream:
      // Meaningful for this kind alone; the other factories leave the field at its default of 0.
      return upstream_status_;
  }
  return 500;
}

std::string AppError::text() const {
  if (kind_ == Kind::Upstream) {
    auto phrase = standard_reason_phrase(upstream_status_);
    // For example, upstream(502, "timed out") gives "Upstream error (502 Bad Gateway): timed out".
    return fmt::format("{} ({} {}): {}", text_prefix(kind_), upstream_status_,
                       phrase.empty() ? UNKNOWN_STATUS_PHRASE : phrase, message_);
  }
  return fmt::format("{}: {}", text_prefix(kind_), message_);
}

Response AppError::into_response() const {
  // The client gets the message without the prefix of text(): not_found("no such page") answers
  // 404 with {"detail":"no such page"}.
  return Response::json(nlohmann::json{{"detail", message_}}, static_cast<http::status>(status()));
}

AppError api_error_from_sqlite(const std::exception& error) {
  return AppError::internal(fmt::format("Database error: {}", error.what()));
}

AppError api_error_from_io_error(const std::exception& error) {
  return AppError::internal(fmt::format("IO error: {}", util::clip_for_echo(error.what())));
}

AppError api_error_from_pool_error(const std::exception& error) {
  return AppError::internal(fmt::format("Connection pool error: {}", error.what()));
}

AppError api_error_from_display(const std::exception& error) { return AppError::internal(error.what()); }

AppError api_error_from_domain(const util::DomainError& error) {
  using Kind = util::DomainError::Kind;
  switch (error.kind()) {
    case Kind::NotFound:
      return AppError::not_found(error.message());
    case Kind::Invalid:
      return AppError::bad_request(error.message());
    case Kind::Unauthorized:
      return AppError::unauthorized(error.message());
    case Kind::Forbidden:
      return AppError::forbidden(error.message());
    case Kind::TooMany:
      return AppError::too_many_requests(error.message());
    case Kind::Internal:
      return AppError::internal(error.message());
    case Kind::Unavailable:
      return AppError::service_unavailable(error.message());
  }
  return AppError::internal(error.message());
}

Response response_for_exception(std::exception_ptr error) {
  // std::rethrow_exception requires a non-null pointer, so an empty one is answered before the try
  // block.
  if (!error) return AppError::internal("Task join error: unknown failure").into_response();
  try {
    // Rethrowing lets the catch clauses sort the exception by type, and the first match wins.
    // Specific types must stay above std::exception: AppError, RequestRejection and
    // std::system_error derive from it and would otherwise lose their own status, body or prefix.
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return e.into_response();
  } catch (const util::DomainError& e) {
    return api_error_from_domain(e).into_response();
  } catch (const RequestRejection& e) {
    return e.response();
  } catch (const BodyReadError& e) {
    // A streamed body that a handler let fail: answered as the connection
    // answers a body it reads whole (the answer to a client that left is
    // never written).
    if (e.kind() == BodyReadError::Kind::TooLarge)
      return Response::text(http::status::payload_too_large, "Request body is too large");
    return Response::text(http::status::bad_request, "Bad request");
  } catch (const SQLite::Exception& e) {
    return api_error_from_sqlite(e).into_response();
  } catch (const db::PoolTimeout& e) {
    return api_error_from_pool_error(e).into_response();
  } catch (const std::system_error& e) {
    // Also catches std::filesystem::filesystem_error.
    return api_error_from_io_error(e).into_response();
  } catch (const std::exception& e) {
    // Takes the rest of the standard hierarchy, such as std::bad_alloc; its what() becomes the
    // detail of a 500.
    return api_error_from_display(e).into_response();
  } catch (...) {
    // A thrown value not derived from std::exception has no text to read, hence the fixed message.
    return AppError::internal("Task join error: unknown failure").into_response();
  }
}

}  // namespace quillmarsh::server
