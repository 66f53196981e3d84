/*
 * Drives the streaming multipart parser with whole bodies cut into pieces and checks what it
 * reports to its handler. A Parser is built from a boundary and a PartHandler, takes input through
 * feed and must be closed with finish, which is where a truncated body shows up. Recorder turns
 * the callbacks into text events, so that runs with different piece sizes can be compared
 * directly, while PartCounter keeps only totals for the cost test. The boundary itself comes from
 * the Content-Type header through form_data_boundary, tested apart from the parser.
 */
#include "server/multipart.h"

#include <gtest/gtest.h>

using namespace quillmarsh::server::multipart;

namespace {

// Records the parser's reports as text: "begin name|filename@offset",
// "data ...", "end @offset".
class Recorder : public PartHandler {
 public:
  // A missing header value is written as "-", which keeps it apart from one that is present but
  // empty.
  void part_begin(const PartHeaders& headers, std::uint64_t offset) override {
    events.push_back("begin " + headers.name.value_or("-") + "|" + headers.filename.value_or("-") + "|" +
                     headers.content_type.value_or("-") + "@" + std::to_string(offset));
    data.clear();
  }
  // One part's data may arrive in several calls, cut wherever the input was cut. Joining it here
  // and logging it only in part_end keeps the events independent of the piece size.
  void part_data(std::string_view bytes) override { data.append(bytes); }
  void part_end(std::uint64_t offset) override {
    events.push_back("data " + data);
    events.push_back("end @" + std::to_string(offset));
  }
  std::vector<std::string> events;
  std::string data;
};

// Feeds the body in steps of piece bytes; substr shortens the last one. The piece must not be 0,
// or the loop would never advance. An empty body skips feed and goes straight to finish.
// ParseError from either call passes through to the test.
std::vector<std::string> parse(const std::string& body, std::size_t piece, const std::string& boundary = "XyZ") {
  Recorder recorder;
  Parser parser(boundary, recorder);
  for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(std::string_view(body).substr(at, piece));
  parser.finish();
  return recorder.events;
}

// Three parts, each with its own difficulty: the first follows a preamble; the second has blanks
// after its delimiter, header names and values in other cases, and data that twice starts out like
// a delimiter; the third has no headers at all. The text after the closing delimiter holds --XyZ
// again and must be ignored.
const std::string FORM =
    "preamble text\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"directory_id\"\r\n"
    "\r\n"
    "7\r\n"
    "--XyZ  \t\r\n"
    "content-disposition: FORM-DATA; filename=\"C:\\a %22b%22.png\"; name=file\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "\r\n--XyNotTheBoundary\r\n-XyZ\r\n"
    "--XyZ\r\n"
    "\r\n"
    "no headers\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ garbage";

}  // namespace

TEST(Multipart, BoundaryOfTheContentType) {
  EXPECT_EQ(form_data_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_data_boundary("Multipart/Form-Data;BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_EQ(form_data_boundary("multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundary7MA4"),
            "----WebKitFormBoundary7MA4");
  // Refused are other media types, a missing or empty boundary, an unclosed quote, and control or
  // non-ASCII bytes in the value.
  for (const char* refused : {"application/json", "multipart/form-data", "multipart/mixed; boundary=a",
                              "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\"",
                              "multipart/form-data; boundary=\"open", "multipart/form-data; boundary=a\x01",
                              "multipart/form-data; boundary=caf\xc3\xa9", "", "multipart", "/form-data; boundary=a"})
    EXPECT_EQ(form_data_boundary(refused), std::nullopt) << refused;
}

TEST(Multipart, PartsArriveTheSameInPiecesOfAnySize) {
  // Offsets count from the start of the body: begin is the first data byte, end is one past the
  // last. The 4 added for the second part skips the line end of its last header and the blank
  // line, so the line break that follows already belongs to the data.
  const std::vector<std::string> expected = {
      "begin directory_id|-|-@" + std::to_string(FORM.find("7\r\n")),
      "data 7",
      "end @" + std::to_string(FORM.find("7\r\n") + 1),
      "begin file|C:\\a %22b%22.png|image/png@" + std::to_string(FORM.find("\r\n\r\n\r\n--XyNot") + 4),
      "data \r\n--XyNotTheBoundary\r\n-XyZ",
      "end @" + std::to_string(FORM.find("-XyZ\r\n--XyZ\r\n\r\nno") + 4),
      "begin -|-|-@" + std::to_string(FORM.find("no headers")),
      "data no headers",
      "end @" + std::to_string(FORM.find("no headers") + 10),
  };
  // Pieces of one byte split every delimiter and header at every possible place; the last size
  // feeds the whole form at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}, FORM.size()})
    EXPECT_EQ(parse(FORM, piece), expected) << "pieces of " << piece;
}

TEST(Multipart, AFormMayStartRightAtItsFirstDelimiterAndHoldNothing) {
  EXPECT_EQ(parse("--XyZ--", 3), std::vector<std::string>{});
  // The delimiter line takes 7 bytes, the header 38 and the two line ends after it 4, so the data
  // starts at 49. It ends there too, because the part is empty.
  EXPECT_EQ(parse("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--XyZ--", 1),
            (std::vector<std::string>{"begin a|-|-@49", "data ", "end @49"}));
}

TEST(Multipart, MalformedBodiesAreRefused) {
  const char* refused[] = {
      "",                                              // no delimiter at all
      "just text",                                     // no delimiter at all
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nbody without end",  // ends inside a part
      "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",    // a header line without a name
      "--XyZ\r\n: empty name\r\n\r\nx\r\n--XyZ--",
      "--XyZ junk\r\n\r\nx\r\n--XyZ--",                // text after the delimiter
      "--XyZ\r\n\r\nx\r\n--XyZ",                       // ends right after a delimiter
      "--XyZ\r\nA: b\r\n",                             // ends inside the headers
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    EXPECT_THROW(parse(body, 2), ParseError);
  }
  // The body is well formed apart from its size, so the refusal comes from a limit on headers.
  // Pieces of 4096 bytes spread the long line over several calls.
  const std::string huge_headers = "--XyZ\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--XyZ--";
  EXPECT_THROW(parse(huge_headers, 4096), ParseError);
  EXPECT_STREQ(ParseError().what(), "Error parsing `multipart/form-data` request");
}

TEST(Multipart, TellsWhetherAnErrorFellInsideAPart) {
  Recorder recorder;
  Parser parser("b", recorder);
  parser.feed("--b\r\nContent-Disposition: form-data; name=file\r\n\r\nabc");
  EXPECT_TRUE(parser.in_part());
  // The failure leaves in_part as it was, so a caller can still ask after catching the error.
  EXPECT_THROW(parser.finish(), ParseError);
  EXPECT_TRUE(parser.in_part());
  EXPECT_THROW(parser.feed("more"), ParseError);  // no more input after a failure

  Parser between("b", recorder);
  // The second delimiter has closed the part and the next header block is not complete, so the
  // parser is between parts.
  between.feed("--b\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--b\r\n");
  EXPECT_FALSE(between.in_part());
}

// Counts the parts only, so that the parser's own copying is what is measured.
class PartCounter : public PartHandler {
 public:
  void part_begin(const PartHeaders&, std::uint64_t) override { ++parts; }
  void part_data(std::string_view bytes) override { data_bytes += bytes.size(); }
  void part_end(std::uint64_t) override {}
  std::size_t parts = 0;
  std::size_t data_bytes = 0;
};

TEST(Multipart, ManyEmptyPartsCostCopiesInProportionToTheBody) {
  // Each unit ends a delimiter line, an empty header block and an empty
  // part: the shape that costs most per byte.
  constexpr std::size_t UNITS = 512 * 1024;
  std::string body = "--b";
  body.reserve(UNITS * 9 + 8);
  // Each unit is 9 bytes: a line end for the delimiter line, one for the empty header block, and
  // the 5-byte delimiter that closes the part. The parts therefore number exactly UNITS.
  for (std::size_t i = 0; i < UNITS; ++i) body += "\r\n\r\n\r\n--b";
  body += "--\r\n";

  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64} * 1024, body.size()}) {
    SCOPED_TRACE(piece);
    PartCounter counter;
    Parser parser("b", counter);
    for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(std::string_view(body).substr(at, piece));
    parser.finish();
    EXPECT_EQ(counter.parts, UNITS);
    EXPECT_EQ(counter.data_bytes, 0u);
    // The bound is linear in the body. Moving the unread rest to the front after each part would
    // pass for small pieces but copy far more than this when the whole body comes as one piece.
    EXPECT_LE(parser.bytes_copied(), 2 * body.size());
  }
}
