/*
 * Checks how the server decides on cross-origin requests and how it answers for files from a
 * folder, from one fixed path or from a page held in memory. The tests call the server functions
 * directly with a built request and look at the returned status, header fields and body, so no
 * socket is opened. Origin rules come first, then the CORS fields built on them, then file lookup,
 * byte ranges and the start-page fallback. The file tests share a fixture that builds a fresh tree
 * on disk. Two of them hold a second way of answering against serve_directory, which acts as the
 * reference.
 */
#include "server/cors.h"
#include "server/static_files.h"

#include "config/shell_origins.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using server::FileBody;
using server::Request;
using server::Response;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// The target goes through set_target, and tests that need the path read request.path afterwards.
// Headers are written with set, so of two entries with the same name the later one replaces the
// earlier.
Request make_request(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request request;
  request.method = std::move(method);
  request.set_target(std::move(target));
  for (auto& [name, value] : headers) request.headers.set(name, value);
  return request;
}

// A missing field comes back as "<absent>" and not as an empty string, so a field that is present
// but empty can't pass for a missing one, and both cases fit a single EXPECT_EQ.
std::string field(const Response& response, std::string_view name) {
  auto found = response.headers.find(name);
  if (found == response.headers.end()) return "<absent>";
  return std::string(found->value());
}

// The bytes the connection would send for a file body.
std::string region_text(const FileBody& body) {
  // The file is opened again by its path, so this shows what the offset and length describe, not
  // what an already opened descriptor would read.
  std::ifstream in(body.path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(body.offset));
  std::string text(body.length, '\0');
  in.read(text.data(), static_cast<std::streamsize>(body.length));
  // Cuts the text to what was really read. A region reaching past the end of the file then gives a
  // shorter text and a failed comparison, not one padded with NUL bytes.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Parent folders are created first, so a test can name a nested file such as "sub/inner.txt"
// without preparing its folder.
void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  test::write_file(file, content);
}

// 06 Nov 1994 08:49:37 UTC, the classic HTTP date example.
constexpr std::time_t FIXED_MTIME = 784111777;
// Must name the same instant as FIXED_MTIME: it is compared with Last-Modified and also sent as an
// If-Range that has to match.
constexpr const char* FIXED_HTTP_DATE = "Sun, 06 Nov 1994 08:49:37 GMT";

// Sets access and modification time alike, with zero nanoseconds because an HTTP date has whole
// seconds. The ASSERT returns from this helper alone, so a failure is reported but the calling
// test runs on.
void set_mtime(const fs::path& file, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// No byte occurs twice, so a wrong offset always shows in the text: offset 2 is "2" and offset 10
// is "a". The length of 20 is written out in the expected Content-Range values, so changing the
// text means changing those too.
const std::string THUMB = "0123456789abcdefghij";  // 20 bytes

// A data directory with a thumbnails folder, a secret next to it (outside
// the served folder) and a web UI folder with its start page.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thumbs = dir / "thumbnails";
    web = dir / "web";
    put(thumbs / "abc.webp", THUMB);
    // A pinned time makes Last-Modified predictable. Without it the field would follow the moment
    // the test ran.
    set_mtime(thumbs / "abc.webp", FIXED_MTIME);
    put(thumbs / "a b.png", "png");
    // The upper-case extension is deliberate: the type lookup has to ignore case.
    put(thumbs / "PHOTO.JPG", "jpg");
    put(thumbs / "sub" / "inner.txt", "inner");
    put(thumbs / "withindex" / "index.html", "<p>sub index</p>");
    fs::create_directories(thumbs / "empty");
    put(dir / "secret.txt", "top secret");
    // Three links for three outcomes: a file link leading out, a file link staying inside, and a
    // folder link leading out, through which "/dir-out/secret.txt" would reach the secret.
    fs::create_symlink(dir / "secret.txt", thumbs / "link-out");
    fs::create_symlink(thumbs / "abc.webp", thumbs / "link-in.webp");
    fs::create_directory_symlink(dir.path(), thumbs / "dir-out");
    // Opening a FIFO for reading normally blocks until a writer appears, so a service that opened
    // it carelessly would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((thumbs / "pipe").c_str(), 0600), 0);

    put(web / "index.html", "<html>start</html>");
    put(web / "icon.png", "icon bytes");
    put(web / "app.js", "console.log(1)");
    put(web / "assets" / "bundle.css", "body{}");
  }

  // Passes the path twice, as a mount would: whole in the request and without the prefix as
  // relative. For "abc.webp" the target becomes "/thumbnailsabc.webp", yet the file is still
  // found, because relative is what names it. No replacement page is given, so a missing file
  // stays a 404.
  Response thumb(std::string_view relative, std::string method = "GET",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto request = make_request(std::move(method), "/thumbnails" + std::string(relative), std::move(headers));
    return server::serve_directory(thumbs, request, relative);
  }

  // The web folder is mounted at the root, so the request's own path is the relative one. The last
  // argument is the page to serve in place of a 404.
  Response fallback(const std::string& path, std::string method = "GET") {
    auto request = make_request(std::move(method), path);
    return server::serve_directory(web, request, request.path, web / "index.html");
  }

  // GoogleTest builds a new fixture object for each test, so every test has its own directory and
  // may add or remove files without disturbing the others.
  test::TempDir dir;
  fs::path thumbs;
  fs::path web;
};

// The body's kind is checked as well as its text, so a file body can't slip through as an empty
// answer. The label, mostly the path asked for, tells which row of a table failed.
void expect_empty_404(const Response& response, const std::string& label) {
  EXPECT_EQ(response.status, http::status::not_found) << label;
  EXPECT_TRUE(std::holds_alternative<std::string>(response.body)) << label;
  EXPECT_EQ(response.text_body(), "") << label;
}

}  // namespace

// --- origin predicate ------------------------------------------------------

TEST(CorsOrigin, AcceptsLoopbackHttpAndTheThreeWindowOrigins) {
  const std::vector<std::string> accepted = {
      "http://localhost:5210",
      "http://127.0.0.1:8790",
      "http://localhost",
      "http://127.0.0.1",
      "http://localhost:x",
      "http://localhost:",
      "http://localhost:\tanything at all",
      std::string(config::SHELL_SCHEME_ORIGIN),
      std::string(config::SHELL_HTTP_ORIGIN),
      std::string(config::SHELL_HTTPS_ORIGIN),
  };
  for (const auto& origin : accepted) EXPECT_TRUE(server::is_allowed_origin(origin)) << origin;
}

TEST(CorsOrigin, RefusesEverythingElse) {
  // The host must match exactly and in lower case, so "localhostx" and "localhost.example.com"
  // fail although they begin like an accepted origin. The window origins take neither a port nor a
  // trailing slash. After the colon, control characters other than tab and bytes beyond ASCII are
  // refused. The last entry gives its length, 21 characters plus the NUL, since a plain literal
  // would end before the NUL.
  const std::vector<std::string> refused = {
      "https://localhost",
      "https://localhost:5210",
      "https://127.0.0.1:8790",
      "http://[::1]:8790",
      "http://localhostx",
      "http://localhost.example.com",
      "http://127.0.0.1.example.com",
      "http://192.168.1.20:8790",
      "http://10.0.0.2",
      "HTTP://localhost",
      "http://LOCALHOST:5210",
      "null",
      "",
      "http://localhost/",
      std::string(config::SHELL_SCHEME_ORIGIN) + ":1",
      std::string(config::SHELL_HTTP_ORIGIN) + ":8790",
      std::string(config::SHELL_HTTPS_ORIGIN) + "/",
      "quillmarsh://quillmarsh.localhost",
      "http://localhost:5210\x7f",
      "http://localhost:\xc3\xa9",
      "http://localhost:5210\n",
      std::string("http://localhost:5210\0", 22),
  };
  for (const auto& origin : refused) EXPECT_FALSE(server::is_allowed_origin(origin)) << origin;
}

// --- CORS layer ------------------------------------------------------------

namespace {

// An empty origin stands for a request without the Origin field. echoed tells whether the answer
// must repeat the origin in Access-Control-Allow-Origin.
struct OriginCase {
  std::optional<std::string> origin;
  bool echoed;
};

// Used for both the preflight and the ordinary answers, so the two are held to the same decision
// for the same origin.
const std::vector<OriginCase> ORIGIN_CASES = {
    {"http://localhost:5210", true},
    {std::string(config::SHELL_SCHEME_ORIGIN), true},
    {"http://192.168.1.20:8790", false},
    {"https://localhost", false},
    {std::nullopt, false},
};

// Without an origin the field is left out altogether, which is a different request from one with
// an empty Origin.
Request with_origin(std::string method, const std::optional<std::string>& origin,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
  if (origin) extra.emplace_back("Origin", *origin);
  return make_request(std::move(method), "/api/images", std::move(extra));
}

// These fields must be missing whatever the origin. The preflight test even asks for private
// network access, and the answer still must not grant it.
void expect_no_forbidden_fields(const Response& response, const std::string& label) {
  EXPECT_EQ(field(response, "access-control-allow-credentials"), "<absent>") << label;
  EXPECT_EQ(field(response, "access-control-max-age"), "<absent>") << label;
  EXPECT_EQ(field(response, "access-control-allow-private-network"), "<absent>") << label;
}

}  // namespace

TEST(CorsPreflight, AnswersEveryOptionsWithTheConfiguredFields) {
  for (const auto& c : ORIGIN_CASES) {
    std::string label = c.origin.value_or("<no origin>");
    auto request = with_origin("OPTIONS", c.origin,
                               {{"Access-Control-Request-Method", "DELETE"},
                                {"Access-Control-Request-Headers", "authorization"},
                                {"Access-Control-Request-Private-Network", "true"}});
    // A refused origin also gets status 200 and the full lists of methods and headers; the missing
    // Access-Control-Allow-Origin is what makes a browser refuse. The lists are fixed and do not
    // depend on the DELETE or the "authorization" asked for.
    auto response = server::cors_preflight_response(request);
    EXPECT_EQ(response.status, http::status::ok) << label;
    EXPECT_EQ(response.text_body(), "") << label;
    // The origin is dereferenced only in rows marked as echoed, so a row without an origin must
    // keep echoed false.
    EXPECT_EQ(field(response, "access-control-allow-origin"), c.echoed ? *c.origin : "<absent>") << label;
    EXPECT_EQ(field(response, "access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS") << label;
    EXPECT_EQ(field(response, "access-control-allow-headers"),
              "authorization,content-type,range,accept,x-quillmarsh-pairing-secret")
        << label;
    // Vary is sent for refused origins too. Otherwise a cache could hand the answer made for one
    // origin to another.
    EXPECT_EQ(field(response, "vary"), "origin, access-control-request-method, access-control-request-headers")
        << label;
    EXPECT_EQ(field(response, "access-control-expose-headers"), "<absent>") << label;
    expect_no_forbidden_fields(response, label);
  }
}

TEST(CorsFields, AddsOriginExposeAndVaryWithoutTouchingTheAnswer) {
  for (const auto& c : ORIGIN_CASES) {
    std::string label = c.origin.value_or("<no origin>");
    auto request = with_origin("GET", c.origin);
    // An error answer with a JSON body is used because a page must be able to read errors as well;
    // status, body and content type have to come through unchanged.
    auto response = Response::json({{"detail", "Not found: x"}}, http::status::not_found);
    server::add_cors_fields(request, response);
    EXPECT_EQ(response.status, http::status::not_found) << label;
    EXPECT_EQ(response.text_body(), R"({"detail":"Not found: x"})") << label;
    EXPECT_EQ(field(response, "content-type"), "application/json") << label;
    EXPECT_EQ(field(response, "access-control-allow-origin"), c.echoed ? *c.origin : "<absent>") << label;
    EXPECT_EQ(field(response, "access-control-expose-headers"), "content-range,content-length,accept-ranges")
        << label;
    EXPECT_EQ(field(response, "vary"), "origin, access-control-request-method, access-control-request-headers")
        << label;
    // The list of methods belongs to the preflight answer, just as the exposed headers belong to
    // ordinary answers and are missing from the preflight.
    EXPECT_EQ(field(response, "access-control-allow-methods"), "<absent>") << label;
    expect_no_forbidden_fields(response, label);
  }
}

// The CORS names are appended to the handler's value in one field. Overwriting it would make
// caches ignore that the answer also depends on Accept-Encoding.
TEST(CorsFields, KeepsAVaryTheHandlerSet) {
  auto request = with_origin("GET", "http://localhost:5210");
  auto response = Response::empty(http::status::ok);
  response.set_header(http::field::vary, "accept-encoding");
  server::add_cors_fields(request, response);
  EXPECT_EQ(field(response, "vary"),
            "accept-encoding, origin, access-control-request-method, access-control-request-headers");
}

// --- directory service -----------------------------------------------------

TEST_F(StaticFilesTest, ServesAThumbnailAsAFileRegionWithItsFields) {
  // Four spellings of one file: with and without the leading slash, with an escaped letter (%63 is
  // "c"), and through a link inside the folder. The link has to report the size and time of the
  // file it points to.
  for (const char* relative : {"/abc.webp", "abc.webp", "/ab%63.webp", "/link-in.webp"}) {
    auto response = thumb(relative);
    ASSERT_EQ(response.status, http::status::ok) << relative;
    EXPECT_EQ(field(response, "content-type"), "image/webp") << relative;
    EXPECT_EQ(field(response, "content-length"), "20") << relative;
    EXPECT_EQ(field(response, "accept-ranges"), "bytes") << relative;
    EXPECT_EQ(field(response, "last-modified"), FIXED_HTTP_DATE) << relative;
    EXPECT_EQ(field(response, "cache-control"), "<absent>") << relative;
    EXPECT_EQ(field(response, "content-range"), "<absent>") << relative;
    // The body must be a file region, not the bytes copied into a string. The ASSERT stops the
    // test before the null pointer would be followed.
    auto* body = std::get_if<FileBody>(&response.body);
    ASSERT_NE(body, nullptr) << relative;
    EXPECT_EQ(body->offset, 0u);
    EXPECT_EQ(body->length, 20u);
    EXPECT_EQ(region_text(*body), THUMB);
  }
}

TEST_F(StaticFilesTest, DecodesNamesAndPicksTypesByExtension) {
  struct Case {
    const char* relative;
    const char* content;
    const char* type;
  };
  // "%20" has to become a space before the file is looked up. For "/withindex/" the type comes
  // from the index.html that is found, as the path asked for has no extension.
  const Case cases[] = {
      {"/a%20b.png", "png", "image/png"},
      {"/PHOTO.JPG", "jpg", "image/jpeg"},
      {"/sub/inner.txt", "inner", "text/plain; charset=utf-8"},
      {"/withindex/", "<p>sub index</p>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto response = thumb(c.relative);
    ASSERT_EQ(response.status, http::status::ok) << c.relative;
    EXPECT_EQ(field(response, "content-type"), c.type) << c.relative;
    auto* body = std::get_if<FileBody>(&response.body);
    ASSERT_NE(body, nullptr) << c.relative;
    EXPECT_EQ(region_text(*body), c.content) << c.relative;
  }
}

TEST_F(StaticFilesTest, RefusesWithAnEmpty404WhatIsMissingOrNotAPlainPathInside) {
  // The escape paths name the secret, which does exist, so a 404 shows that they were refused and
  // not merely that nothing was there. The same goes for the odd spellings of abc.webp and
  // inner.txt: "/abc.webp%00" would find the file if the path were cut at the NUL.
  const char* cases[] = {
      "/missing.webp",
      // The bare prefix and the prefix with "/" look for index.html, and there is none.
      "", "/",
      // Directories: never a listing.
      "/sub", "/sub/", "/empty/",
      // Escapes, plain and encoded.
      "../secret.txt", "/../secret.txt", "%2e%2e/secret.txt", "%2E%2E/secret.txt", "/sub/../../secret.txt",
      "..%2fsecret.txt", "%2e%2e%2fsecret.txt", "/sub%2f..%2f..%2fsecret.txt",
      // Not plain: dot segments, empty segments, NUL, broken escapes.
      "/./abc.webp", "/sub/./inner.txt", "//abc.webp", "/sub//inner.txt", "/abc.webp%00", "/abc%zz.webp", "/abc%",
      // Symbolic links leading out of the folder, and a FIFO that must not be opened for sending.
      "/link-out", "/dir-out/secret.txt", "/pipe",
  };
  for (const char* relative : cases) expect_empty_404(thumb(relative), relative);
}

// The fixture leaves this index.html out on purpose, so the same two paths that give a 404 in the
// test above give the page here.
TEST_F(StaticFilesTest, BarePrefixServesIndexHtmlWhenPresent) {
  put(thumbs / "index.html", "<p>thumbs</p>");
  for (const char* relative : {"", "/"}) {
    auto response = thumb(relative);
    ASSERT_EQ(response.status, http::status::ok) << relative;
    EXPECT_EQ(field(response, "content-type"), "text/html; charset=utf-8");
    auto* body = std::get_if<FileBody>(&response.body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->path, thumbs / "index.html");
  }
}

namespace {

// Whether this kernel looks a path up from its caches alone (openat2 with
// RESOLVE_CACHED, Linux 5.12); without it the cached lookup always declines.
bool kernel_looks_up_from_cache(const fs::path& file) {
  // Starts with all fields zero, because openat2 rejects a mode without a creating flag and also
  // rejects unknown bits.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const auto fd = ::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how);
  // Any failure counts as no support: an unknown system call, an unknown flag, or a name that is
  // not in the cache at this moment. The last one makes the comparison test more lenient, not
  // wrong.
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// Fields are compared as a list, so their order and the spelling of their names must agree too,
// not only their values.
void expect_same_answer(const Response& cached, const Response& direct, const std::string& label) {
  EXPECT_EQ(cached.status, direct.status) << label;
  std::vector<std::pair<std::string, std::string>> cached_fields;
  std::vector<std::pair<std::string, std::string>> direct_fields;
  for (const auto& f : cached.headers) cached_fields.emplace_back(f.name_string(), f.value());
  for (const auto& f : direct.headers) direct_fields.emplace_back(f.name_string(), f.value());
  EXPECT_EQ(cached_fields, direct_fields) << label;
  // Stops here when the bodies are of different kinds, since std::get below would throw on the
  // wrong one.
  ASSERT_EQ(cached.body.index(), direct.body.index()) << label;
  if (const auto* file = std::get_if<FileBody>(&cached.body)) {
    const auto& other = std::get<FileBody>(direct.body);
    EXPECT_EQ(file->path, other.path) << label;
    EXPECT_EQ(file->offset, other.offset) << label;
    EXPECT_EQ(file->length, other.length) << label;
    // Checked on the cached answer alone: it must bring along the file it has already opened,
    // while nothing is asked of the direct one.
    EXPECT_NE(file->opened, nullptr) << label;
    EXPECT_EQ(region_text(*file), region_text(other)) << label;
  } else {
    EXPECT_EQ(cached.text_body(), direct.text_body()) << label;
  }
}

}  // namespace

TEST_F(StaticFilesTest, TheLookupFromTheCachesAnswersAsTheFolderServiceDoes) {
  struct Case {
    std::string relative;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  const std::vector<Case> cases{
      {"/abc.webp"}, {"abc.webp"}, {"/ab%63.webp"}, {"/a%20b.png"}, {"/PHOTO.JPG"},
      {"/abc.webp", "HEAD"}, {"/abc.webp", "GET", {{"Range", "bytes=2-5"}}}, {"/abc.webp", "GET", {{"Range", "bytes=50-"}}},
      {"/abc.webp", "POST"},
      // A link inside the folder is served, one leading out is not.
      {"/link-in.webp"}, {"/link-out"}, {"/dir-out/secret.txt"},
      {"/withindex/"}, {"/sub"}, {"/empty/"}, {"/pipe"}, {""}, {"/missing.webp"}, {"../secret.txt"},
      {"/sub/../../secret.txt"}, {"/abc%zz.webp"},
  };
  // Where the kernel can look up from its caches alone, the lookup of the
  // folder service just before has put every name on the way there (a
  // missing one too), so every case must be answered from the caches;
  // elsewhere the lookup may only decline. Tried again should memory
  // pressure drop a name in between.
  const bool from_cache = kernel_looks_up_from_cache(thumbs / "abc.webp");
  // The direct lookup runs first in every attempt, for two reasons: it gives the expected answer
  // and it brings the names into the kernel's caches. Swapping the two calls would let the cached
  // one decline on a cold name.
  const auto compare = [&](const fs::path& root, const Request& request, std::string_view relative,
                           const std::optional<fs::path>& not_found_file, const std::string& label) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto direct = server::serve_directory(root, request, relative, not_found_file);
      if (const auto cached = server::serve_directory_from_cache(root, request, relative, not_found_file)) {
        expect_same_answer(*cached, direct, label);
        return;
      }
      // Without kernel support a declined lookup is a correct result, so one try is enough. An
      // answer that does come is still compared above.
      if (!from_cache) return;
    }
    // Reached only when the kernel supports cached lookups and all three attempts were declined.
    ADD_FAILURE() << label << ": not answered from the caches right after the same lookup";
  };
  for (const auto& c : cases) {
    auto request = make_request(c.method, "/thumbnails" + c.relative, c.headers);
    compare(thumbs, request, c.relative, std::nullopt, c.method + " " + c.relative);
  }
  // With the start page for what is missing.
  for (const char* path : {"/", "/app.js", "/no/route/here"}) {
    // Covers the root, a file that exists and a path that does not, so the start page itself also
    // has to come from the caches.
    auto request = make_request("GET", path);
    compare(web, request, request.path, web / "index.html", path);
  }
}

TEST_F(StaticFilesTest, AMissingRootAnswers404) {
  auto request = make_request("GET", "/thumbnails/abc.webp");
  // A folder that does not exist counts as a missing file, not as a read error, which would be a
  // 500.
  expect_empty_404(server::serve_directory(dir / "nowhere", request, "/abc.webp"), "missing root");
}

TEST_F(StaticFilesTest, OnlyGetAndHeadAreServed) {
  // Lower-case "get" is in the list because HTTP methods are case-sensitive.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS", "get"}) {
    std::vector<Response> answers;
    answers.push_back(thumb("/abc.webp", method));
    // The method is judged before the file: a missing path also gives 405 here, not 404, and with
    // a fallback the start page is not sent either.
    answers.push_back(thumb("/missing", method));
    answers.push_back(fallback("/", method));
    answers.push_back(fallback("/no/route/here", method));
    answers.push_back(server::serve_file(web / "icon.png", make_request(method, "/icon.png")));
    for (const auto& response : answers) {
      EXPECT_EQ(response.status, http::status::method_not_allowed) << method;
      EXPECT_EQ(field(response, "allow"), "GET,HEAD") << method;
      EXPECT_TRUE(std::holds_alternative<std::string>(response.body)) << method;  // never the start page
    }
  }
}

// HEAD describes the whole file, so with "bytes=0-9" the length stays 20 and the status 200, where
// GET would answer 206 with a length of 10.
TEST_F(StaticFilesTest, HeadCarriesTheSameFieldsAndIgnoresRange) {
  auto get = thumb("/abc.webp");
  auto head = thumb("/abc.webp", "HEAD");
  auto head_ranged = thumb("/abc.webp", "HEAD", {{"Range", "bytes=0-9"}});
  for (const auto* response : {&head, &head_ranged}) {
    EXPECT_EQ(response->status, http::status::ok);
    for (const char* name : {"content-type", "content-length", "last-modified", "accept-ranges"})
      EXPECT_EQ(field(*response, name), field(get, name)) << name;
    EXPECT_EQ(field(*response, "content-range"), "<absent>");
  }
}

TEST_F(StaticFilesTest, ReadErrorsAnswer500AndAreLogged) {
  // A link to itself can't be resolved (ELOOP). That is an error other than "not found", so it
  // must give 500 and a log line rather than a quiet 404.
  fs::create_symlink(thumbs / "loop", thumbs / "loop");
  test::LogCapture log;
  auto response = thumb("/loop");
  EXPECT_EQ(response.status, http::status::internal_server_error);
  EXPECT_EQ(response.text_body(), "");
  auto lines = log.matching("Failed to read file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].target, "quillmarsh_lib::server");

  // Drops the first message; otherwise the check below could be satisfied by the line from the
  // request before.
  log.clear();
  // Calls the single-file step without the folder lookup in front, so both ways to the error are
  // covered. The content type is given by the caller here.
  auto direct = server::file_response(thumbs / "loop", make_request("GET", "/"), "image/png");
  EXPECT_EQ(direct.status, http::status::internal_server_error);
  EXPECT_TRUE(log.contains("Failed to read file"));
}

// --- ranges ----------------------------------------------------------------

TEST_F(StaticFilesTest, SingleSatisfiableRangesAnswer206) {
  struct Case {
    const char* range;
    const char* content_range;
    std::string bytes;
  };
  // The file has bytes 0 to 19. "bytes=-5" means the last five, so it starts at 20 - 5 = 15. An
  // end past the file is cut to 19, and so is one too large for 64 bits. "bytes=-100" covers the
  // whole file but still answers 206. The unit is matched without regard to case, and blanks and
  // an empty list entry are skipped.
  const Case cases[] = {
      {"bytes=0-9", "bytes 0-9/20", "0123456789"},
      {"bytes=10-", "bytes 10-19/20", "abcdefghij"},
      {"bytes=-5", "bytes 15-19/20", "fghij"},
      {"bytes=15-100", "bytes 15-19/20", "fghij"},
      {"bytes=-100", "bytes 0-19/20", THUMB},
      {"bytes=19-19", "bytes 19-19/20", "j"},
      {"bytes=0-99999999999999999999999", "bytes 0-19/20", THUMB},
      {"Bytes=2-3", "bytes 2-3/20", "23"},
      {"bytes= 4-5 ,", "bytes 4-5/20", "45"},
  };
  for (const auto& c : cases) {
    auto response = thumb("/abc.webp", "GET", {{"Range", c.range}});
    ASSERT_EQ(response.status, http::status::partial_content) << c.range;
    EXPECT_EQ(field(response, "content-range"), c.content_range) << c.range;
    EXPECT_EQ(field(response, "content-length"), std::to_string(c.bytes.size())) << c.range;
    EXPECT_EQ(field(response, "content-type"), "image/webp") << c.range;
    auto* body = std::get_if<FileBody>(&response.body);
    ASSERT_NE(body, nullptr) << c.range;
    EXPECT_EQ(region_text(*body), c.bytes) << c.range;
  }
}

TEST_F(StaticFilesTest, UnsatisfiableAndMultipleRangesAnswer416) {
  struct Case {
    const char* range;
    const char* body;
  };
  // Byte 20 is one past the last, and "-0" asks for no bytes, so neither can be met. A start too
  // large for 64 bits is treated as past the end, not as bad syntax. Two ranges are refused with a
  // message even if just one of them could be met.
  const Case cases[] = {
      {"bytes=20-", ""},
      {"bytes=20-30", ""},
      {"bytes=-0", ""},
      {"bytes=99999999999999999999999-", ""},
      {"bytes=0-1,5-6", "Cannot serve multipart range requests"},
      {"bytes=0-1, 30-40", "Cannot serve multipart range requests"},
  };
  for (const auto& c : cases) {
    auto response = thumb("/abc.webp", "GET", {{"Range", c.range}});
    EXPECT_EQ(response.status, http::status::range_not_satisfiable) << c.range;
    // The form with a star gives the real size, so a client can ask again with a range that fits.
    EXPECT_EQ(field(response, "content-range"), "bytes */20") << c.range;
    ASSERT_TRUE(std::holds_alternative<std::string>(response.body)) << c.range;
    EXPECT_EQ(response.text_body(), c.body) << c.range;
  }
}

TEST_F(StaticFilesTest, UnparsableRangesAndStaleIfRangeGetTheWholeFile) {
  // A Range that can't be parsed is ignored instead of refused, and one bad entry, as in "0-1,x",
  // spoils the whole field. The If-Range date is one day later than the file's time and still does
  // not count as a match, so being newer is not enough.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"Range", "bytes=5-2"}},  {{"Range", "items=0-1"}}, {{"Range", "bytes=abc"}},
      {{"Range", "bytes="}},     {{"Range", "bytes=-"}},   {{"Range", "0-9"}},
      {{"Range", "bytes=1-2-3"}}, {{"Range", "bytes=0-1,x"}},
      {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 07 Nov 1994 08:49:37 GMT"}},
      {{"Range", "bytes=0-9"}, {"If-Range", "\"some-etag\""}},
  };
  for (const auto& headers : cases) {
    auto response = thumb("/abc.webp", "GET", headers);
    EXPECT_EQ(response.status, http::status::ok) << headers[0].second;
    EXPECT_EQ(field(response, "content-length"), "20") << headers[0].second;
    EXPECT_EQ(field(response, "content-range"), "<absent>") << headers[0].second;
  }
  // The counterpart: an If-Range equal to Last-Modified lets the range through.
  auto fresh = thumb("/abc.webp", "GET", {{"Range", "bytes=0-9"}, {"If-Range", FIXED_HTTP_DATE}});
  EXPECT_EQ(fresh.status, http::status::partial_content);
}

// With no byte 0, even "bytes=0-" can't be met and answers 416 with size 0, while a plain GET of
// the same file is an ordinary 200 with length 0.
TEST_F(StaticFilesTest, EmptyFileHasNoSatisfiableRange) {
  put(thumbs / "empty.webp", "");
  auto whole = thumb("/empty.webp");
  EXPECT_EQ(whole.status, http::status::ok);
  EXPECT_EQ(field(whole, "content-length"), "0");
  auto ranged = thumb("/empty.webp", "GET", {{"Range", "bytes=0-"}});
  EXPECT_EQ(ranged.status, http::status::range_not_satisfiable);
  EXPECT_EQ(field(ranged, "content-range"), "bytes */0");
}

// --- single file and single-page fallback ------------------------------------

TEST_F(StaticFilesTest, SingleFileServiceIgnoresThePath) {
  // The fixed file is served whatever the target says, even for "/../x", because the target takes
  // no part in finding it.
  for (const char* target : {"/icon.png", "/anything/else", "/../x"}) {
    auto response = server::serve_file(web / "icon.png", make_request("GET", target));
    ASSERT_EQ(response.status, http::status::ok) << target;
    EXPECT_EQ(field(response, "content-type"), "image/png");
    auto* body = std::get_if<FileBody>(&response.body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(region_text(*body), "icon bytes");
  }
  expect_empty_404(server::serve_file(web / "gone.png", make_request("GET", "/gone.png")), "missing fixed file");
}

TEST_F(StaticFilesTest, FallbackServesFilesByPathAndTheStartPageOtherwise) {
  struct Case {
    const char* path;
    const char* content;
  };
  // Paths that would be refused with 404 without a fallback, such as "/../secret.txt", get the
  // start page with status 200 here. "/assets" is a folder without an index.html, so it counts as
  // missing as well.
  const Case cases[] = {
      {"/", "<html>start</html>"},
      {"/index.html", "<html>start</html>"},
      {"/icon.png", "icon bytes"},
      {"/app.js", "console.log(1)"},
      {"/assets/bundle.css", "body{}"},
      // Everything else is the start page, also below /api.
      {"/api/library", "<html>start</html>"},
      {"/api/library/made-up", "<html>start</html>"},
      {"/assets", "<html>start</html>"},
      {"/assets/", "<html>start</html>"},
      {"/../secret.txt", "<html>start</html>"},
      {"/%2e%2e/secret.txt", "<html>start</html>"},
      {"/settings//deep", "<html>start</html>"},
  };
  for (const auto& c : cases) {
    auto response = fallback(c.path);
    ASSERT_EQ(response.status, http::status::ok) << c.path;
    auto* body = std::get_if<FileBody>(&response.body);
    ASSERT_NE(body, nullptr) << c.path;
    EXPECT_EQ(region_text(*body), c.content) << c.path;
  }
  // The type follows the file that is sent, not the path asked for.
  EXPECT_EQ(field(fallback("/api/library"), "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(field(fallback("/icon.png"), "content-type"), "image/png");
}

TEST_F(StaticFilesTest, FallbackSeesFilesThatAppearOrVanish) {
  // Asked for once before the file exists, so a remembered "missing" would show up in the second
  // request. std::get throws if the body is not a file, which fails the test.
  EXPECT_EQ(region_text(std::get<FileBody>(fallback("/late.txt").body)), "<html>start</html>");
  put(web / "late.txt", "late");
  EXPECT_EQ(region_text(std::get<FileBody>(fallback("/late.txt").body)), "late");
  // With the start page gone there is nothing left to fall back to, and the answer is the usual
  // empty 404.
  fs::remove(web / "index.html");
  expect_empty_404(fallback("/nothing"), "start page gone");
}

// The page compiled into the program is answered as the page folder would
// answer it: the same statuses, fields and bytes, for the start page, the
// files by path, the bundles below /assets, ranges, HEAD and refused methods.
TEST_F(StaticFilesTest, TheCompiledInPageIsAnsweredAsItsFolderIs) {
  // Both sides must carry the same time, or Last-Modified would differ and every comparison below
  // would fail.
  for (const char* file : {"index.html", "icon.png", "app.js", "assets/bundle.css"}) set_mtime(web / file, FIXED_MTIME);
  const server::EmbeddedFiles embedded{[this](std::string_view key) -> std::optional<std::string> {
                                         // Keys begin with a slash, which has to go: joining web
                                         // with "/app.js" would replace web by an absolute path.
                                         // The callback does not look for "..", so a key like
                                         // "/../secret.txt" would read the secret and
                                         // serve_embedded has to turn it away first.
                                         const auto file = web / std::string(key.substr(1));
                                         // Folders must count as missing, as they hold no bytes to
                                         // return.
                                         if (!fs::is_regular_file(file)) return std::nullopt;
                                         return test::read_file(file);
                                       },
                                       FIXED_MTIME};
  // Status, the fields a file answer carries, and the bytes it sends.
  const auto sent = [](const Response& response) {
    std::string text = std::to_string(static_cast<int>(response.status));
    for (const char* name : {"content-type", "content-length", "last-modified", "accept-ranges", "content-range",
                             "allow", "cache-control", "content-security-policy"})
      text += std::string("\n") + name + ": " + field(response, name);
    if (const auto* file = std::get_if<FileBody>(&response.body))
      text += "\n" + region_text(*file);
    else if (const auto* bytes = std::get_if<std::string>(&response.body))
      text += "\n" + *bytes;
    return text;
  };
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases{
      {"GET", "/", {}},
      {"GET", "/index.html", {}},
      {"GET", "/icon.png", {}},
      {"GET", "/app.js", {}},
      {"GET", "/assets/bundle.css", {}},
      {"GET", "/settings/network", {}},
      {"GET", "/../secret.txt", {}},
      {"GET", "/%2e%2e/secret.txt", {}},
      {"GET", "/settings//deep", {}},
      {"HEAD", "/", {}},
      {"POST", "/", {}},
      {"GET", "/app.js", {{"Range", "bytes=2-5"}}},
      {"GET", "/app.js", {{"Range", "bytes=0-1,4-5"}}},
      {"GET", "/app.js", {{"Range", "bytes=99-"}}},
  };
  for (const auto& [method, path, headers] : cases) {
    SCOPED_TRACE(method + " " + path);
    auto request = make_request(method, path, headers);
    // The two calls name the same start page in their own terms: a key for the embedded files, a
    // path on disk for the folder.
    EXPECT_EQ(sent(server::serve_embedded(embedded, request, "", request.path, "/index.html")),
              sent(server::serve_directory(web, request, request.path, web / "index.html")));
  }
  // The bundles' own mount: no start page for what is missing there.
  for (const std::string below : {"/bundle.css", "/none.css", "/", "/../app.js"}) {
    SCOPED_TRACE(below);
    auto request = make_request("GET", "/assets" + below);
    // Here the mount's prefix and the rest of the path together name the key, so "/bundle.css"
    // stands for "/assets/bundle.css". "/../app.js" would lead to a file that exists one level up,
    // and has to be missing on both sides.
    EXPECT_EQ(sent(server::serve_embedded(embedded, request, "/assets", below)),
              sent(server::serve_directory(web / "assets", request, below)));
  }
}

TEST(StaticFilesMime, TableAndDefault) {
  // The type is worked out from the name alone; none of these files exists. Case is ignored, as
  // "a.Gif" shows, and an unknown or missing extension gives the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"a.webp", "image/webp"},        {"a.png", "image/png"},       {"a.jpeg", "image/jpeg"},
      {"a.Gif", "image/gif"},          {"a.avif", "image/avif"},     {"a.svg", "image/svg+xml"},
      {"a.tif", "image/tiff"},         {"a.mp4", "video/mp4"},       {"a.mkv", "video/x-matroska"},
      {"a.webm", "video/webm"},        {"a.mp3", "audio/mpeg"},      {"a.flac", "audio/flac"},
      {"a.opus", "audio/ogg"},         {"a.m4a", "audio/m4a"},       {"a.wasm", "application/wasm"},
      {"a.woff2", "font/woff2"},       {"a.json", "application/json"},
      {"a.m3u8", "application/vnd.apple.mpegurl"},
      {"a.vtt", "text/vtt; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.unknown", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {".webp", "application/octet-stream"},  // a hidden file, not an extension
      {"archive.tar.gz", "application/gzip"},  // the last extension counts
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(server::mime_type_for(name), type) << name;
}
