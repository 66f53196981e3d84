#include "server/multipart.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace quillmarsh::server::multipart {
namespace {

constexpr std::size_t HEADER_BLOCK_LIMIT = 16 * 1024;
constexpr std::size_t PADDING_LIMIT = 1024;

bool is_token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view take_token(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && is_token_char(static_cast<unsigned char>(text[length]))) ++length;
  auto token = text.substr(0, length);
  text.remove_prefix(length);
  return token;
}

// A quoted string or a token; nothing when neither is there. Quoted text
// runs to the next quote: browsers write a quote inside a form field's name
// or file name as %22 and never escape a backslash (a Windows path).
std::optional<std::string> take_value(std::string_view& text) {
  if (text.empty() || text.front() != '"') {
    auto token = take_token(text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  const auto close = text.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(1, close - 1));
  text.remove_prefix(close + 1);
  return value;
}

// `type/subtype; name=value; ...`: the parameters in order; nothing when the
// value is malformed.
struct MediaType {
  std::string_view type;
  std::string_view subtype;
  std::vector<std::pair<std::string, std::string>> parameters;
};

std::optional<MediaType> parse_media_type(std::string_view text) {
  text = trim(text);
  MediaType media;
  media.type = take_token(text);
  if (media.type.empty() || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  media.subtype = take_token(text);
  if (media.subtype.empty()) return std::nullopt;
  for (;;) {
    text = trim(text);
    if (text.empty()) return media;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    text = trim(text);
    if (text.empty()) return media;
    auto name = take_token(text);
    if (name.empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    auto value = take_value(text);
    if (!value) return std::nullopt;
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    media.parameters.emplace_back(std::move(lowered), std::move(*value));
  }
}

// Content-Disposition: the disposition type, then parameters; a parameter
// that cannot be read ends the reading (what came before stays).
void read_disposition(std::string_view text, PartHeaders& headers) {
  text = trim(text);
  auto disposition = take_token(text);
  if (!equals_ignoring_case(disposition, "form-data")) return;
  for (;;) {
    text = trim(text);
    if (text.empty() || text.front() != ';') return;
    text.remove_prefix(1);
    text = trim(text);
    auto name = take_token(text);
    text = trim(text);
    if (name.empty() || text.empty() || text.front() != '=') return;
    text.remove_prefix(1);
    text = trim(text);
    auto value = take_value(text);
    if (!value) return;
    if (equals_ignoring_case(name, "name")) headers.name = std::move(*value);
    else if (equals_ignoring_case(name, "filename")) headers.filename = std::move(*value);
  }
}

const char* find(std::string_view haystack, std::string_view needle) {
  return static_cast<const char*>(::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()));
}

// Whether `text` starts with `prefix`. A plain loop: for the few bytes of a
// delimiter it beats the library's comparison, whose setup costs more than
// the work (an empty part costs this once).
bool starts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
  for (unsigned char c : content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  auto media = parse_media_type(content_type);
  if (!media || !equals_ignoring_case(media->type, "multipart") || !equals_ignoring_case(media->subtype, "form-data"))
    return std::nullopt;
  for (const auto& [name, value] : media->parameters)
    if (name == "boundary" && !value.empty()) return value;
  return std::nullopt;
}

Parser::Parser(std::string boundary, PartHandler& handler)
    : delimiter_("\r\n--" + boundary), handler_(handler), buffer_("\r\n") {}

void Parser::fail() {
  if (state_ != State::Failed) failed_in_part_ = state_ == State::Content;
  state_ = State::Failed;
  buffer_.clear();
  start_ = 0;
  throw ParseError();
}

void Parser::feed(std::string_view bytes) {
  if (state_ == State::Failed) throw ParseError();
  if (state_ == State::Epilogue) return;
  const std::size_t pending = buffer_.size() - start_;
  if (pending == 0) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= pending) {
    // Moving no more than was consumed keeps the total of all moves below
    // the body's size.
    buffer_.erase(0, start_);
    bytes_copied_ += pending;
    start_ = 0;
  }
  buffer_.append(bytes);
  bytes_copied_ += bytes.size();
  while (step()) {
  }
}

void Parser::finish() {
  if (state_ != State::Epilogue) fail();
}

void Parser::consume(std::size_t count) {
  start_ += count;
  pending_offset_ += count;
  scanned_ = 0;
}

bool Parser::step() {
  const std::string_view data = std::string_view(buffer_).substr(start_);
  // The body starts after the two virtual bytes that let the first
  // delimiter be found like every other one.
  auto body_offset = [&](std::size_t at) { return pending_offset_ + at - 2; };

  switch (state_) {
    case State::Preamble: {
      if (const char* found = find(data, delimiter_)) {
        consume(static_cast<std::size_t>(found - data.data()) + delimiter_.size());
        state_ = State::AfterDelimiter;
        return true;
      }
      if (data.size() >= delimiter_.size()) consume(data.size() - (delimiter_.size() - 1));
      return false;
    }
    case State::AfterDelimiter: {
      if (data.size() < 2) return false;
      if (data[0] == '-' && data[1] == '-') {
        state_ = State::Epilogue;
        buffer_.clear();
        start_ = 0;
        return false;
      }
      std::size_t padding = scanned_;
      while (padding < data.size() && (data[padding] == ' ' || data[padding] == '\t')) ++padding;
      if (padding > PADDING_LIMIT) fail();
      if (data.size() < padding + 2) {
        scanned_ = padding;
        return false;
      }
      if (data[padding] != '\r' || data[padding + 1] != '\n') fail();
      consume(padding + 2);
      state_ = State::Headers;
      return true;
    }
    case State::Headers: {
      std::size_t block_end = 0;
      std::size_t content_start = 0;
      // A block within the limit ends within its first LIMIT + 4 bytes; a
      // search that failed is taken up again three bytes before where it
      // stopped, in case the end marker straddles the pieces.
      const std::string_view window = data.substr(0, HEADER_BLOCK_LIMIT + 4);
      const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
      if (data.size() >= 2 && data[0] == '\r' && data[1] == '\n') {
        content_start = 2;
      } else if (const char* found = find(window.substr(from), "\r\n\r\n")) {
        block_end = static_cast<std::size_t>(found - data.data());
        content_start = block_end + 4;
      } else {
        if (data.size() > HEADER_BLOCK_LIMIT + 3) fail();
        scanned_ = window.size();
        return false;
      }
      begin_part(data.substr(0, block_end), body_offset(content_start));
      consume(content_start);
      state_ = State::Content;
      return true;
    }
    case State::Content: {
      // An empty part is the costliest per byte: spare it the search's setup.
      if (const char* found = starts_with(data, delimiter_) ? data.data() : find(data, delimiter_)) {
        const auto length = static_cast<std::size_t>(found - data.data());
        if (length > 0) handler_.part_data(data.substr(0, length));
        handler_.part_end(body_offset(length));
        consume(length + delimiter_.size());
        state_ = State::AfterDelimiter;
        return true;
      }
      // The tail may be the start of a delimiter: keep it for the next piece.
      if (data.size() >= delimiter_.size()) {
        const std::size_t safe = data.size() - (delimiter_.size() - 1);
        handler_.part_data(data.substr(0, safe));
        consume(safe);
      }
      return false;
    }
    case State::Epilogue:
    case State::Failed:
      return false;
  }
  return false;
}

void Parser::begin_part(std::string_view block, std::uint64_t content_offset) {
  // Spares a part without headers the construction of a record.
  static const PartHeaders NO_HEADERS;
  if (block.empty()) {
    handler_.part_begin(NO_HEADERS, content_offset);
    return;
  }
  PartHeaders headers;
  while (!block.empty()) {
    const auto line_end = block.find("\r\n");
    std::string_view line = block.substr(0, line_end);
    block = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) fail();
    const std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!is_token_char(c)) fail();
    const std::string_view value = trim(line.substr(colon + 1));
    if (equals_ignoring_case(name, "content-disposition")) read_disposition(value, headers);
    else if (equals_ignoring_case(name, "content-type")) headers.content_type = std::string(value);
  }
  handler_.part_begin(headers, content_offset);
}

}  // namespace quillmarsh::server::multipart
