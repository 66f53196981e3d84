// POST /api/images/upload through the real server: the file lands in the
// chosen directory's folder under its own name and is imported from there,
// duplicates are recognised, tagging is queued on request, and bad forms,
// names and directories get their answers: a directory is always named,
// and one hidden from the caller or disabled takes nothing.
#include "routes/images/upload.h"
#include "server/middleware/access_control.h"
#include "app/state.h"
#include "services/importer/hashing.h"
#include "services/importer/thumbnails.h"
#include "support/curl.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <ctime>

using namespace quillmarsh;
using nlohmann::json;

namespace {

// The request header carries this text bare, while in the body each delimiter adds two leading
// dashes to it. form() and form_headers() must share it, or the server could not split the parts.
constexpr const char* BOUNDARY = "----QuillmarshTestBoundary7MA4YWxk";

// One part of a form. Leaving out the third member, as in {"file", png}, makes a plain value, and
// giving it makes a file part.
struct Field {
  std::string name;
  std::string content;
  // An absent name drops the filename parameter from the part's header altogether, which is not
  // the same as sending an empty name.
  std::optional<std::string> filename = std::nullopt;
};

// Builds the body by hand so that tests control its order, repeats and odd names. Names and
// contents go in unescaped, so "C:\Users\me\win.png" and a raw control byte reach the server
// exactly as written.
std::string form(const std::vector<Field>& fields) {
  std::string body;
  for (const auto& field : fields) {
    body += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + field.name + "\"";
    if (field.filename) body += "; filename=\"" + *field.filename + "\"";
    body += "\r\n";
    // Every file part is sent with the same neutral type, so a difference in how two files are
    // treated has to come from their name or content.
    if (field.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + field.content + "\r\n";
  }
  // The closing delimiter ends with two more dashes. The "cut" cases further down build their
  // bodies without it to look like an upload that stopped early.
  return body + "--" + BOUNDARY + "--\r\n";
}

test::Headers form_headers() { return {{"Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY}}; }

class UploadTest : public ::testing::Test {
 protected:
  // Watched directory 1 (its database and its folder).
  void add_directory(std::int64_t id, const std::filesystem::path& folder) {
    // The folder has to exist on disk because the tests compare, list and pre-fill it directly.
    std::filesystem::create_directories(folder);
    library().pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (" + std::to_string(id) +
                                 ", '" + folder.string() + "', 'Pictures')");
    // Opens the directory's own database, creating it if needed. row() and count() later ask for
    // the pool by id alone, so this has to come first.
    library().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  }

  db::library::Library& library() { return *server.state().libraries.primary(); }

  test::HttpResponse upload(const std::vector<Field>& fields) {
    return server.request("POST", "/api/images/upload", form_headers(), form(fields));
  }

  // Reads from one directory's database, not the library's main one. The columns come back joined
  // by "|", with NULL shown as "<null>", for example "64|48".
  std::string row(std::int64_t directory, const std::string& sql) {
    auto connection = library().directory_dbs().get_pool(directory).get();
    return test::LibraryFixture::row(*connection, sql);
  }

  std::int64_t count(std::int64_t directory, const std::string& sql) {
    return library().directory_dbs().get_pool(directory).get()->execAndGet(sql).getInt64();
  }

  // The task queue lives in the library's main database and is shared by its directories. Each
  // entry is the payload, a space and the priority. The query sets no order, so compare whole
  // entries only when a single task is expected.
  std::vector<std::string> tag_tasks() {
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, "SELECT payload || ' ' || priority FROM task_queue WHERE task_type = 'tag'");
    std::vector<std::string> tasks;
    while (query.executeStep()) tasks.push_back(query.getColumn(0).getString());
    return tasks;
  }

  // GoogleTest builds a new fixture for each test, so each has its own server and library, and the
  // tests can expect the first image of a directory to have id 1.
  test::TestServer server;
  test::TempDir media;
  // Source pictures are made here, outside the watched folders, so that whatever appears under
  // media was put there by an upload or by the test itself.
  test::TempDir files;
};

}  // namespace

TEST_F(UploadTest, AnUploadIsSavedInItsDirectoryAndImportedThere) {
  add_directory(1, media / "pictures");
  test::write_picture(files / "photo.png", 64, 48, {200, 100, 50}, ".png");
  const std::string bytes = test::read_file(files / "photo.png");

  auto answer = upload({{"file", bytes, "photo.png"}, {"directory_id", "1"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto saved = media / "pictures" / "photo.png";
  // This must hold before going on: the hash below is computed from the saved copy and stands for
  // the sent bytes only if the two are equal.
  ASSERT_EQ(test::read_file(saved), bytes);
  const std::string hash = services::importer::compute_quick_hash(saved);
  // Compared as raw text, so key order and the explicit null count too. The filename in the answer
  // is the hash plus the extension, although the file on disk keeps the name photo.png.
  EXPECT_EQ(answer.body, R"({"directory_id":1,"filename":")" + hash + R"(.png","image_id":1,"message":null,"status":"imported"})");
  EXPECT_EQ(row(1, "SELECT file_hash, width, height FROM images"), hash + "|64|48");
  EXPECT_EQ(row(1, "SELECT original_path FROM image_files"), saved.string());

  const auto thumbnail = services::importer::ThumbnailSpec::path(library().root(), hash);
  EXPECT_TRUE(test::inspect_webp(test::read_file(thumbnail)).lossless);
  auto picture = test::decode_picture(thumbnail);
  // The source is 64 by 48, a ratio of 4 to 3, so a width of 400 gives a height of 400 * 3 / 4 =
  // 300. The small picture is enlarged.
  EXPECT_EQ(picture.width, 400);
  EXPECT_EQ(picture.height, 300);

  // The same bytes again: no new image; the second copy is kept beside the
  // first and recorded as another path of the same image.
  auto again = upload({{"file", bytes, "photo.png"}, {"directory_id", "1"}, {"auto_tag", "true"}});
  EXPECT_EQ(again.json(), (json{{"directory_id", 1},
                                {"filename", nullptr},
                                {"image_id", 1},
                                {"message", "Duplicate file (added new path reference)"},
                                {"status", "duplicate"}}));
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(test::read_file(media / "pictures" / "photo-1.png"), bytes);
  // The second upload asked for tagging, but a duplicate adds no image and therefore queues no
  // task.
  EXPECT_TRUE(tag_tasks().empty());
}

TEST_F(UploadTest, FieldsInAnyOrderAndTaggingOnRequest) {
  add_directory(1, media / "one");
  add_directory(2, media / "two");
  // The three colours differ so that no picture is taken for a duplicate of another, which would
  // change the status and queue nothing.
  test::write_picture(files / "a.jpg", 30, 20, {1, 2, 3}, ".jpg");
  test::write_picture(files / "b.jpg", 30, 20, {9, 8, 7}, ".jpg");
  test::write_picture(files / "c.jpg", 30, 20, {5, 5, 5}, ".jpg");

  // The file part comes before directory_id, so its destination is not yet known when its bytes
  // arrive. The id "+2" is read as 2.
  auto tagged = upload({{"file", test::read_file(files / "a.jpg"), "a.jpg"}, {"auto_tag", "true"}, {"directory_id", "+2"}});
  ASSERT_EQ(tagged.json()["status"], "imported") << tagged.body;
  EXPECT_EQ(tagged.json()["directory_id"], 2);
  EXPECT_TRUE(std::filesystem::exists(media / "two" / "a.jpg"));
  // Image ids are counted per directory, so the payload needs both numbers to identify the
  // picture.
  EXPECT_EQ(tag_tasks(), std::vector<std::string>{R"({"directory_id":2,"image_id":1} 0)"});

  // "TRUE" is not true; the last of two values counts.
  auto untagged = upload({{"directory_id", "abc"}, {"directory_id", "1"}, {"auto_tag", "TRUE"},
                          {"file", test::read_file(files / "b.jpg"), "b.jpg"}});
  ASSERT_EQ(untagged.json()["status"], "imported") << untagged.body;
  // Still one task, the one queued by the first upload.
  EXPECT_EQ(tag_tasks().size(), 1u);
  EXPECT_EQ(untagged.json()["directory_id"], 1);
  EXPECT_TRUE(std::filesystem::exists(media / "one" / "b.jpg"));

  // "1" is accepted as a yes just like "true", which brings the queue to two.
  auto one = upload({{"file", test::read_file(files / "c.jpg"), "c.jpg"}, {"auto_tag", "1"}, {"directory_id", "1"}});
  EXPECT_EQ(one.json()["status"], "imported");
  EXPECT_EQ(tag_tasks().size(), 2u);
}

TEST_F(UploadTest, NamesAreSanitisedAndNeverOverwriteAFile) {
  add_directory(1, media / "pictures");
  // Occupies the name with content that is not a picture, so an overwrite would show up when it is
  // read back at the end.
  test::write_file(media / "pictures" / "taken.png", "someone else's file");
  struct Case {
    std::string sent;
    std::string saved;
  };
  // Only what follows the last slash or backslash is kept, a leading dot is dropped, a control
  // byte becomes an underscore, and a name already in use gets "-1" before its extension.
  const Case cases[] = {
      {"../../escape.png", "escape.png"},
      {"C:\\Users\\me\\win.png", "win.png"},
      {".hidden.png", "hidden.png"},
      {"taken.png", "taken-1.png"},
      {"odd\x01name.png", "odd_name.png"},
  };
  int shade = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // The shade runs 20, 40, 60 and so on, giving each case different bytes. With equal bytes,
    // every case after the first would be a duplicate.
    test::write_picture(files / "p.png", 10, 10, {static_cast<double>(shade += 20), 0, 0}, ".png");
    auto answer = upload({{"file", test::read_file(files / "p.png"), c.sent}, {"directory_id", "1"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(test::read_file(media / "pictures" / c.saved), test::read_file(files / "p.png"));
  }
  EXPECT_EQ(test::read_file(media / "pictures" / "taken.png"), "someone else's file");
  EXPECT_FALSE(std::filesystem::exists(media / "escape.png"));

  // Nothing is left of "..." once its leading dots are gone, nor of "a/b/" after its last slash,
  // so both fall back to a fixed name.
  EXPECT_EQ(routes::images::upload_file_name("..."), "upload");
  EXPECT_EQ(routes::images::upload_file_name("a/b/"), "upload");
  // The name sent has 300 + 5 = 305 characters. Cutting it to 255 takes characters from the stem,
  // leaving 250 and ".jpeg", because the extension decides whether the file is accepted.
  EXPECT_EQ(routes::images::upload_file_name(std::string(300, 'x') + ".jpeg").size(), 255u);
  EXPECT_TRUE(routes::images::upload_file_name(std::string(300, 'x') + ".jpeg").ends_with("x.jpeg"));
}

TEST_F(UploadTest, OddFilesAreImportedWithoutWhatTheyLack) {
  add_directory(1, media / "pictures");
  test::write_picture(files / "png.png", 20, 20, {1, 2, 3}, ".png");
  // Has to exist before the upload, since the decoder's message is logged while the request is
  // handled.
  test::LogCapture logs;
  // PNG bytes under a .jpg name: the import succeeds, but the picture cannot be decoded, so its
  // size stays NULL and no thumbnail is written.
  auto mislabelled = upload({{"file", test::read_file(files / "png.png"), "really-png.jpg"}, {"directory_id", "1"}});
  ASSERT_EQ(mislabelled.json()["status"], "imported");
  EXPECT_EQ(row(1, "SELECT width, height FROM images"), "<null>|<null>");
  auto hash = services::importer::compute_quick_hash(media / "pictures" / "really-png.jpg");
  EXPECT_FALSE(std::filesystem::exists(services::importer::ThumbnailSpec::path(library().root(), hash)));
  EXPECT_TRUE(logs.contains("[Thumbnail] Decoder failed for path="));

  // A file of zero bytes is accepted too, since its extension is a supported one.
  auto empty = upload({{"file", "", "empty.gif"}, {"directory_id", "1"}});
  ASSERT_EQ(empty.json()["status"], "imported") << empty.body;
  EXPECT_EQ(std::filesystem::file_size(media / "pictures" / "empty.gif"), 0u);
}

TEST_F(UploadTest, BadRequestsAreRefusedWithTheirReason) {
  const std::string png = [this] {
    test::write_picture(files / "x.png", 4, 4, {1, 2, 3}, ".png");
    return test::read_file(files / "x.png");
  }();

  add_directory(1, media / "pictures");
  const std::string boundary_text = "Invalid `boundary` for `multipart/form-data` request";
  auto json_body = server.request("POST", "/api/images/upload", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(json_body.status, 400);
  // A header without a usable boundary is answered in plain text, not with a JSON detail, which is
  // why these two requests stay out of the table below.
  EXPECT_EQ(json_body.body, boundary_text);
  EXPECT_EQ(*json_body.header("content-type"), "text/plain; charset=utf-8");
  auto no_boundary = server.request("POST", "/api/images/upload", {{"Content-Type", "multipart/form-data"}}, "x");
  EXPECT_EQ(no_boundary.body, boundary_text);

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string delimiter = std::string("--") + BOUNDARY;
  // Each body goes out with a correct header, so the fault lies in the body alone. The unsupported
  // names are sent without a directory_id and still get the media type answer, so that check comes
  // before the one for a missing directory. A body cut inside a part names the field being read,
  // while one that breaks before any field gets the general multipart error.
  const Case cases[] = {
      {"no file part", form({{"directory_id", "1"}}), 400, "Missing file field"},
      // The directory is never guessed.
      {"no directory", form({{"file", png, "x.png"}}), 400, "directory_id is required"},
      {"a path for a directory", form({{"file", png, "x.png"}, {"directory_id", "../1"}}), 400,
       "Invalid directory_id"},
      {"an empty directory id", form({{"file", png, "x.png"}, {"directory_id", ""}}), 400, "Invalid directory_id"},
      {"the last directory id counts", form({{"file", png, "x.png"}, {"directory_id", "1"}, {"directory_id", "1x"}}),
       400, "Invalid directory_id"},
      {"unknown directory", form({{"file", png, "x.png"}, {"directory_id", "7"}}), 404, "Directory not found"},
      {"not media", form({{"file", "text", "notes.txt"}}), 400, "Unsupported media type"},
      {"an edited copy", form({{"file", png, "photo.edited.png"}}), 400, "Unsupported media type"},
      {"no file name", form({{"file", png}}), 400, "Unsupported media type"},
      {"cut inside the file",
       delimiter + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n\r\n" + png, 400,
       "Failed to read file: Error parsing `multipart/form-data` request"},
      {"cut inside directory_id",
       delimiter + "\r\nContent-Disposition: form-data; name=\"directory_id\"\r\n\r\n1", 400,
       "Failed to read directory_id: Error parsing `multipart/form-data` request"},
      {"junk after a delimiter", delimiter + " junk\r\n\r\n", 400,
       "Multipart error: Error parsing `multipart/form-data` request"},
      {"not multipart at all", "hello", 400, "Multipart error: Error parsing `multipart/form-data` request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = server.request("POST", "/api/images/upload", form_headers(), c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json()["detail"], c.detail);
  }
  // Directory 1 was a valid target in several cases, so neither a row nor a partly received file
  // may remain after the refusals.
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM images"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(media / "pictures"));
}

TEST_F(UploadTest, AnUploadGoesOnlyIntoAnEnabledDirectoryTheCallerMaySee) {
  add_directory(1, media / "shown");
  add_directory(2, media / "hidden");
  add_directory(3, media / "hidden-disabled");
  add_directory(4, media / "disabled");
  // Leaves 1 visible and enabled, 2 hidden, 3 hidden and disabled, and 4 visible but disabled.
  library().pool().get()->exec("UPDATE watch_directories SET lan_visible = 0 WHERE id IN (2, 3);"
                               "UPDATE watch_directories SET enabled = 0 WHERE id IN (3, 4)");
  // The row agrees with the claims below in id, name and access level. No login takes place, so
  // the password hash is only a filler.
  library().pool().get()->exec("INSERT INTO users (id, username, password_hash, access_level, can_write) "
                               "VALUES (4, 'writer', 'x', 'local_network', 1)");
  server::middleware::access_control::Claims claims{
      4, "writer", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
  test::Headers lan_writer = form_headers();
  // Signed with the running server's own secret, so the server accepts it as a token it issued.
  lan_writer["Authorization"] = "Bearer " + encode_claims(claims, server.state().jwt_secret);

  struct Case {
    bool from_lan;
    std::string directory_id;
    int status;
    std::string detail;  // empty when the picture is imported
  };
  // To the local network a hidden directory looks just like the missing 9. Directory 3 shows the
  // order of the checks: that caller gets 404 and learns nothing of its being disabled, while the
  // host gets 400.
  const Case cases[] = {
      {true, "1", 200, ""},
      {true, "2", 404, "Directory not found"},
      {true, "3", 404, "Directory not found"},
      {true, "4", 400, "Directory is disabled"},
      {true, "9", 404, "Directory not found"},
      {false, "2", 200, ""},
      {false, "3", 400, "Directory is disabled"},
      {false, "4", 400, "Directory is disabled"},
  };
  int shade = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from_lan ? "local network" : "host") + " into " + c.directory_id);
    test::write_picture(files / "p.png", 8, 8, {static_cast<double>(shade += 25), 0, 0}, ".png");
    const std::string body =
        form({{"file", test::read_file(files / "p.png"), "p.png"}, {"directory_id", c.directory_id}});
    // The last argument sets the client address the server sees. Requests from the host carry no
    // token.
    auto answer = c.from_lan ? server.request("POST", "/api/images/upload", lan_writer, body, "192.168.1.30")
                             : server.request("POST", "/api/images/upload", form_headers(), body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.detail.empty())
      EXPECT_EQ(answer.json()["status"], "imported");
    else
      EXPECT_EQ(answer.json()["detail"], c.detail);
  }
  // One import each: directory 1 from the local network and directory 2 from the host.
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(count(2, "SELECT COUNT(*) FROM images"), 1);
  for (const auto* refused : {"hidden-disabled", "disabled"}) EXPECT_TRUE(std::filesystem::is_empty(media / refused));
}

TEST_F(UploadTest, LargeUploadsAreStreamedAndBoundedAtFourGibibytes) {
  add_directory(1, media / "pictures");
  // A declared body over 4 GiB is refused before any of it is sent.
  auto connection = server.connect();
  // 4 GiB is 4294967296 bytes, so the declared length is one byte over. Only the headers are
  // written, and the 413 must arrive without any body.
  connection.write_raw("POST /api/images/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 4294967297\r\n\r\n");
  EXPECT_NE(connection.read_raw(std::chrono::seconds(5), "Request body is too large").find("413"), std::string::npos);

  // A video of some size over HTTP/2, as curl sends a form.
  test::write_video(files / "clip.mp4", 2, 64, 48);
  // Prior knowledge makes curl speak HTTP/2 at once on the unencrypted port, and -F lets it build
  // the form with a boundary of its own, so this upload does not depend on form().
  auto run = test::run_curl({"--http2-prior-knowledge", "-F", "file=@" + (files / "clip.mp4").string(), "-F",
                             "directory_id=1",
                             "http://127.0.0.1:" + std::to_string(server.port()) + "/api/images/upload"},
                            // The import's video tools run at idle priority: a busy disk holds them back.
                            "90");
  // Stops here if curl failed, because parsing output that is not JSON would throw and hide curl's
  // own message.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto answer = json::parse(run.output);
  EXPECT_EQ(answer["status"], "imported") << run.output;
  EXPECT_EQ(test::read_file(media / "pictures" / "clip.mp4"), test::read_file(files / "clip.mp4"));
  // The clip was made to last 2 seconds. Rounding absorbs small differences in the stored
  // duration, and SQLite's round() returns a real number, hence "2.0".
  EXPECT_EQ(row(1, "SELECT width, height, round(duration) FROM images"), "64|48|2.0");
}
