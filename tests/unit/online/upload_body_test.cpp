// The publication upload's multipart body, read the way the client reads
// it: its exact bytes and length, the file name's quoting, the boundary,
// and the file name rule.
#include "online/upload_body.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::online;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Hashes the bytes in one go from memory, independently of the code under test. Each digest byte
// gives two lower-case digits, high half first: 0xa9 becomes "a9", and the 32 bytes become 64
// characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 15];
  }
  return out;
}

// Truncating lets a second call replace the content completely, even with fewer bytes, and binary
// mode keeps line ends as given.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole body as the client would take it, with the number of pieces.
struct Read {
  std::string bytes;
  std::size_t pieces = 0;
  std::optional<std::string> failure;
};

// Drives the body to its end or its first failure on a private io_context. The bytes received
// before a failure are kept, so a test can see what the client would already have sent.
Read read_all(PublicationUploadBody& body) {
  asio::io_context io;
  // The coroutine reaches body through the lambda object, not through a copy in its own frame. The
  // lambda therefore has a name and lives until run() has returned; a temporary would leave the
  // capture dangling.
  auto reading = [&body]() -> asio::awaitable<Read> {
    Read read;
    try {
      // An empty optional marks the regular end of the body.
      while (auto piece = co_await body.next()) {
        read.bytes.append(piece->data(), piece->size());
        ++read.pieces;
      }
    } catch (const server::BodyReadError& e) {
      // A read error becomes a plain value that tests can compare; other exceptions still come out
      // of result.get().
      read.failure = e.what();
    }
    co_return read;
  };
  auto result = asio::co_spawn(io, reading(), asio::use_future);
  // Returns once the coroutine has finished, so get() has its result ready and does not block.
  io.run();
  return result.get();
}

std::string boundary_of(const PublicationUploadBody& body) {
  const std::string type = body.content_type();
  const std::string prefix = "multipart/form-data; boundary=";
  // An EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_TRUE(type.starts_with(prefix)) << type;
  return type.substr(prefix.size());
}

class OnlineUploadBody : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the pool stops and joins its thread before the
  // directory object goes away.
  test::TempDir dir_;
  asio::thread_pool pool_{1};
};

}  // namespace

TEST_F(OnlineUploadBody, TheBodyIsTwoPartsOfExactLength) {
  struct Case {
    std::string name;
    std::size_t size;
  };
  // Empty, small, and more than one piece of the file with a remainder.
  for (const auto& c : {Case{"empty", 0}, Case{"small", 10}, Case{"pieces", 2 * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    // The pattern runs 3, 10, 17 and on, and as 7 is odd it passes through all 256 byte values
    // before it repeats. The larger file thus contains zeros and line ends, which must arrive
    // unchanged.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    const auto file = dir_.path() / (c.name + ".jpg");
    write_file(file, content);
    const std::string snapshot = R"({"caption":"x"})";
    PublicationUploadBody body(pool_, file, content.size(), "pic.jpg", snapshot, sha256_hex(content));
    // The boundary differs from body to body, so the expected bytes can only be put together after
    // asking this one for it.
    const auto boundary = boundary_of(body);
    const auto read = read_all(body);
    ASSERT_FALSE(read.failure) << *read.failure;
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"snapshot_json\"\r\n\r\n" + snapshot +
                                 "\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pic.jpg\"\r\n\r\n" +
                                 content + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(read.bytes, expected);
    // The declared length covers the part headers and boundaries as well as the file's content.
    EXPECT_EQ(body.declared_length(), expected.size());
    EXPECT_FALSE(body.media_changed());
  }
}

TEST_F(OnlineUploadBody, EachBodyHasAFreshBoundaryNotInTheSnapshot) {
  const auto file = dir_.path() / "a.jpg";
  write_file(file, "abc");
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    PublicationUploadBody body(pool_, file, 3, "a.jpg", "{}", sha256_hex("abc"));
    const auto boundary = boundary_of(body);
    EXPECT_GE(boundary.size(), 27u);
    // The boundary may not equal one from an earlier round.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), boundary), 0);
    seen.push_back(boundary);
    // A snapshot holding the last boundary word for word gets another one.
    PublicationUploadBody other(pool_, file, 3, "a.jpg", "{\"caption\":\"" + boundary + "\"}", sha256_hex("abc"));
    EXPECT_NE(boundary_of(other), boundary);
  }
}

TEST_F(OnlineUploadBody, AFileNameCannotBreakItsHeader) {
  const auto file = dir_.path() / "a.jpg";
  write_file(file, "abc");
  struct Case {
    std::string name;
    std::string sent;
  };
  // A raw quote mark would end the quoted name and a raw line break would end the header line, so
  // they are sent as %22, %0D and %0A. A semicolon and non-ASCII letters do no harm inside the
  // quotes and stay as they are.
  const std::vector<Case> cases = {
      {"plain.jpg", "plain.jpg"},
      {"say \"cheese\".jpg", "say %22cheese%22.jpg"},
      {"two\r\nlines.jpg", "two%0D%0Alines.jpg"},
      {"semi;colon é.jpg", "semi;colon é.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublicationUploadBody body(pool_, file, 3, c.name, "{}", sha256_hex("abc"));
    const auto read = read_all(body);
    ASSERT_FALSE(read.failure) << *read.failure;
    // The search runs from the name through the blank line to the content, so nothing can slip in
    // between the file name and the file's bytes.
    EXPECT_NE(read.bytes.find("name=\"file\"; filename=\"" + c.sent + "\"\r\n\r\nabc\r\n"), std::string::npos)
        << read.bytes;
    // The length has to count the name as sent: each quote mark takes three bytes instead of one.
    EXPECT_EQ(body.declared_length(), read.bytes.size());
  }
}

TEST_F(OnlineUploadBody, OtherContentFailsBeforeTheLastBoundary) {
  struct Case {
    std::string name;
    std::string now;  // the file's content when it is read; nothing: removed
    bool exists;
    bool changed;
  };
  const std::string original = "original bytes";
  // "Original bytes" has the same 14 bytes in length as the original, so only the digest can tell
  // them apart; the next two differ in length, 15 and 13. A removed file also fails, but it does
  // not count as changed media.
  const std::vector<Case> cases = {
      {"other bytes", "Original bytes", true, true},
      {"longer", original + "!", true, true},
      {"shorter", original.substr(1), true, true},
      {"removed", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_.path() / "changing.jpg";
    write_file(file, original);
    // The body gets the size and digest of the original, and the file is altered only afterwards,
    // as when someone edits it between queueing and sending.
    PublicationUploadBody body(pool_, file, original.size(), "c.jpg", "{}", sha256_hex(original));
    if (c.exists) write_file(file, c.now);
    else fs::remove(file);
    const auto boundary = boundary_of(body);
    const auto read = read_all(body);
    ASSERT_TRUE(read.failure);
    EXPECT_EQ(body.media_changed(), c.changed);
    // The boundary followed by two dashes closes a multipart body; leaving it out means that the
    // receiver never sees a complete upload.
    EXPECT_EQ(read.bytes.find(boundary + "--"), std::string::npos);
    // Falling short of the declared length also marks the request as incomplete, even when the
    // file has grown.
    EXPECT_LT(read.bytes.size(), *body.declared_length());
    // Every later call fails the same way.
    const auto again = read_all(body);
    EXPECT_EQ(again.failure, read.failure);
    // A failed body does not start again from its first part.
    EXPECT_TRUE(again.bytes.empty());
  }
}

TEST(OnlineUploadFileName, TheLastComponentWhenItIsValidUtf8) {
  struct Case {
    std::string path;
    std::string name;
  };
  // Only the last component is judged: invalid bytes in a directory name do not matter, while
  // invalid ones in the file name replace it whole, extension included, with publication.bin.
  const std::vector<Case> cases = {
      {"/lib/photos/cat.jpg", "cat.jpg"},
      {"/lib/photos/Äpfel und Birnen.png", "Äpfel und Birnen.png"},
      {"/lib/\xff\xfe/ok.jpg", "ok.jpg"},
      {"/lib/photos/\xff\xfe.jpg", "publication.bin"},
      {"/lib/photos/\xc0\xaf.jpg", "publication.bin"},  // an overlong "/"
      {"relative.gif", "relative.gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(upload_file_name(c.path), c.name);
  }
}
