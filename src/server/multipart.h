// multipart/form-data bodies (RFC 7578 over RFC 2046), read as a stream: the
// parser is fed the body in pieces of any size and reports each part's
// headers, its content in pieces (with their offsets in the body) and its
// end. It holds no more than one part's header block and a delimiter's
// length of content, so a part of gigabytes passes through in constant
// memory and a spooled body can be copied by offsets afterwards.
//
// Its work is linear in the body's size whatever its shape (many tiny parts,
// pieces of one byte): consumed input is only skipped over, and the bytes
// still pending are moved to the buffer's front only when they are no more
// than the consumed bytes before them; a search that found nothing is not
// repeated over the same bytes when more arrive.
//
// Accepted: a preamble and an epilogue (ignored), transport padding after a
// delimiter, parts without headers. Refused with ParseError: a body without
// a delimiter, a delimiter line with other text after it, a header block
// over 16 KiB or with a line that is not "name: value", a body that ends
// before the closing delimiter.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmarsh::server::multipart {

// The text every reading failure carries.
inline constexpr std::string_view PARSE_ERROR_TEXT = "Error parsing `multipart/form-data` request";

class ParseError : public std::runtime_error {
 public:
  ParseError() : std::runtime_error(std::string(PARSE_ERROR_TEXT)) {}
};

// The boundary of a Content-Type value that is multipart/form-data (type,
// subtype and parameter names in any case) with a non-empty `boundary`
// parameter (a token or a quoted string); nothing otherwise, also for a
// value with characters other than visible ASCII, blanks and tabs.
std::optional<std::string> form_data_boundary(std::string_view content_type);

struct PartHeaders {
  // From Content-Disposition: form-data; name="..."; filename="..."
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// What the parser reports, in body order.
class PartHandler {
 public:
  virtual ~PartHandler() = default;
  // `content_offset`: where the part's content starts in the body.
  virtual void part_begin(const PartHeaders& headers, std::uint64_t content_offset) = 0;
  virtual void part_data(std::string_view bytes) = 0;
  // `content_end`: one past the content's last byte in the body.
  virtual void part_end(std::uint64_t content_end) = 0;
};

class Parser {
 public:
  Parser(std::string boundary, PartHandler& handler);

  // Throws ParseError. After an error the parser takes no more input.
  void feed(std::string_view bytes);
  // The body ended. Throws ParseError unless the closing delimiter was seen.
  void finish();

  // Between part_begin and part_end (or failed there): an error now is an
  // error of that part.
  bool in_part() const { return state_ == State::Content || (state_ == State::Failed && failed_in_part_); }

  // Bytes copied so far into the parser's buffer (each fed byte once) and
  // within it (compaction). Never more than twice the bytes fed.
  std::uint64_t bytes_copied() const { return bytes_copied_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Content, Epilogue, Failed };

  [[noreturn]] void fail();
  // Steps through the pending bytes; false when more input is needed.
  bool step();
  void consume(std::size_t count);
  void begin_part(std::string_view header_block, std::uint64_t content_offset);

  std::string delimiter_;  // CRLF "--" boundary
  PartHandler& handler_;
  State state_ = State::Preamble;
  bool failed_in_part_ = false;
  std::string buffer_;  // buffer_[start_..] is pending, what comes before it is consumed
  std::size_t start_ = 0;
  // Pending bytes already searched in vain by the current state (header
  // block end, delimiter padding).
  std::size_t scanned_ = 0;
  std::uint64_t pending_offset_ = 0;  // body offset of buffer_[start_] (the body starts after a virtual CRLF)
  std::uint64_t bytes_copied_ = 0;
};

}  // namespace quillmarsh::server::multipart
