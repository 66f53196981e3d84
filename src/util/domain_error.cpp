/*
 * Builds the errors' one-line text from a prefix for the kind and the message, and wraps
 * lower-level exceptions as internal errors.
 */
#include "util/domain_error.h"

#include "util/text.h"

#include <fmt/format.h>

namespace quillmarsh::util {

std::string_view domain_error_prefix(DomainError::Kind kind) {
  switch (kind) {
    case DomainError::Kind::NotFound:
      return "Not found";
    case DomainError::Kind::Invalid:
      return "Bad request";
    case DomainError::Kind::Unauthorized:
      return "Unauthorized";
    case DomainError::Kind::Forbidden:
      return "Forbidden";
    case DomainError::Kind::TooMany:
      return "Too many requests";
    case DomainError::Kind::Internal:
      return "Internal error";
    case DomainError::Kind::Unavailable:
      return "Service unavailable";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Internal error";
}

// `text_` is formatted from `message_`, not from the moved-from parameter, so `message_` must stay
// declared before it.
DomainError::DomainError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), text_(fmt::format("{}: {}", domain_error_prefix(kind), message_)) {}

DomainError DomainError::from_sqlite(const std::exception& error) {
  return internal(fmt::format("Database error: {}", error.what()));
}

// Unlike its two siblings, this one clips the exception's text.
DomainError DomainError::from_io(const std::exception& error) {
  return internal(fmt::format("IO error: {}", clip_for_echo(error.what())));
}

DomainError DomainError::from_pool(const std::exception& error) {
  return internal(fmt::format("Connection pool error: {}", error.what()));
}

}  // namespace quillmarsh::util
