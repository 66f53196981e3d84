// Publications through the real server: creation with its snapshot rules
// and its all-or-nothing targets, the list with its order and unreadable
// columns, the simulated delivery of "fake" sources, the preflight of the
// chosen sources, the hand-set state of a target, and folders hidden from
// another device or by the family-mode lock.
//
// Pictures are real files in a temporary folder, recorded in a directory
// database through the fixture library; sources that take uploads are
// registered through the routes and probed against the fake board, whose
// capabilities document says it publishes.
#include "server/middleware/access_control.h"
#include "support/fake_board.h"
#include "support/image_library.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The create, preflight and hand-set state routes read JSON bodies. A PATCH sent as text/plain is
// answered 415, so requests with a body carry this header.
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
// Lower-case hex with the version digit 4 and a variant digit of 8, 9, a or b. It has no anchors
// because regex_match already demands that the whole text fits.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
constexpr const char* OTHER_DEVICE = "127.0.0.2";
// The folder that the fixture's constructor registers. The stored-snapshot check in the first test
// spells the number out as "directory_id":1, so the two must change together.
constexpr std::int64_t DIRECTORY = 1;

// Writes two lower-case hex digits per digest byte, so the 32 bytes of a SHA-256 give 64
// characters. The case matters: creation refuses the same digest in upper case as changed media.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string upper(std::string text) {
  // The inner cast is needed because toupper is undefined for negative values, which a plain char
  // may hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Gives the text of an answer that is exactly one "detail" string. For other bodies it returns a
// marker holding the whole body, so the comparison in the test fails and shows what came instead.
// The false passed to parse turns a syntax error into a discarded value, which is not an object,
// rather than an exception.
std::string detail_of(const test::HttpResponse& answer) {
  const auto body = json::parse(answer.body, nullptr, false);
  if (!body.is_object() || body.size() != 1 || !body.contains("detail") || !body["detail"].is_string())
    return "<not a detail answer: " + answer.body + ">";
  return body["detail"];
}

// A json object keeps its members sorted by name, so the keys come out alphabetically whatever
// order the server wrote them in. Expected lists must therefore be alphabetical, and a check of
// the written order has to compare raw text.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// GoogleTest builds a new fixture for each test, so a test starts with its own server, fake board,
// library and picture folder, and stored publications do not carry over. The helpers act as the
// host unless they are given another caller's headers.
class OnlinePublications : public ::testing::Test {
 protected:
  OnlinePublications()
      : server(test::TestServer::Options{.peer_addresses = {{OTHER_DEVICE, "192.168.1.50"}}}),
        library(*server.state().libraries.primary()) {
    // Registered before a test body runs, so that add_picture and snapshot_body can use this
    // folder without further setup.
    library.add_directory(DIRECTORY, {.name = "Photos"});
  }

  // A real file of `bytes` recorded as one image of `directory`.
  std::int64_t add_picture(std::int64_t directory, const std::string& name, const std::string& bytes,
                           test::FixtureImage image = {}) {
    // The caller's image supplies rating, prompt and tags. Its file name and file list are
    // overwritten here, so values set for them by the caller are lost.
    const fs::path file = pictures / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the row is recorded and before the server hashes the file. Binary mode keeps the
    // bytes the same as those a test passes to sha256_hex.
    std::ofstream(file, std::ios::binary) << bytes;
    image.original_filename = name;
    image.files = {test::FixtureFile{.extension = "png", .path = file.string()}};
    return library.add_image(directory, image);
  }

  // A TarvoBooru source on its own path of the fake board, probed so that
  // it takes uploads.
  std::string upload_source(const std::string& name) {
    // Both answers must be scripted before the probe below, which makes one request for each. The
    // name is used as a path segment on the board, so sources with different names do not share
    // answers.
    board.script("/" + name + "/images", {{"json", {{"images", json::array()}, {"total", 0}}}});
    board.script("/" + name + "/api/client/v1/capabilities", {{"json", {{"capabilities", {{"publish", true}}}}}});
    const std::string id = registered_source(name);
    // The probe is what stores the upload capability; registration alone leaves the source
    // read-only. EXPECT is used in these helpers because the ASSERT macros need a function that
    // returns void.
    const auto probed = server.request("POST", "/api/online/sources/" + id + "/probe");
    EXPECT_EQ(probed.status, 200) << probed.body;
    EXPECT_EQ(probed.json()["capabilities"].value("upload", false), true) << probed.body;
    return id;
  }

  // Registered and never probed: it cannot take uploads.
  std::string registered_source(const std::string& name) {
    // The base address ends in the source's name, which must match the path that upload_source
    // scripts on the board.
    const json body{{"provider_family", "tarvobooru"},
                    {"display_name", name},
                    {"base_url", board.base_url() + "/" + name},
                    {"allow_local_network", true}};
    const auto answer = server.request("POST", "/api/online/sources", JSON_BODY, body.dump());
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json().value("source_id", "");
  }

  // Changes the enabled flag and leaves the stored capabilities as they are, so a source that was
  // probed first is refused for being disabled and not for lacking upload.
  void disable(const std::string& source_id) {
    const auto answer =
        server.request("PATCH", "/api/online/sources/" + source_id, JSON_BODY, R"({"enabled":false})");
    EXPECT_EQ(answer.status, 200) << answer.body;
  }

  // No route makes a "fake" source; this row is written as the test's own.
  std::string fake_source(const std::string& name) {
    // The counter is raised before use and padded to twelve digits, so the first source of a test
    // ends in 000000000001 and the second in 000000000002.
    const std::string id = fmt::format("fa4e0000-0000-4000-8000-{:012d}", ++fakes);
    // The values go in by position, so a change to the table's columns has to be repeated here.
    // The row is enabled and its capabilities say "upload":true, because creation checks a fake
    // source's target like the others. Doubled braces are fmt's way of writing single ones.
    online_db()->exec(fmt::format(
        "INSERT INTO remote_sources VALUES('{}','fake','{}','https://{}.example',"
        "'unrestricted',1,0,'{{\"browse\":true,\"search\":true,\"fetch_detail\":true,\"fetch_original\":true,"
        "\"authenticate\":false,\"upload\":true,\"edit_metadata\":false,\"delete_remote\":false,"
        "\"favorite\":false,\"moderation_state\":false,\"byte_ranges\":true}}',NULL,'2024-01-01T00:00:00+00:00')",
        id, name, name));
    return id;
  }

  std::unique_ptr<SQLite::Database> online_db() {
    // The server makes the file and its tables on its first online request.
    server.request("GET", "/api/online/sources");
    // Opened without the create flag, so a missing file throws instead of being replaced by an
    // empty database. Each call opens a new connection; in the form online_db()->exec(...) it
    // closes at the end of the statement, before the next request to the server.
    return std::make_unique<SQLite::Database>((server.data_dir() / "online.db").string(), SQLite::OPEN_READWRITE);
  }

  // The table name is pasted into the statement because SQL cannot bind one; the tests pass fixed
  // names.
  std::int64_t count(const std::string& table) {
    return online_db()->execAndGet("SELECT count(*) FROM " + table).getInt64();
  }

  // The smallest snapshot the reader accepts. The library id may be anything, since the server
  // puts its own in its place, and "tags" has to be there even when empty: without it the answer
  // is 422, while an empty list takes the picture's own tags.
  json snapshot_body(std::int64_t image_id, std::int64_t directory = DIRECTORY) {
    return {{"library_id", "anything"}, {"directory_id", directory}, {"image_id", image_id}, {"tags", json::array()}};
  }

  // With as_other the request leaves from the other device and carries those headers in place of
  // JSON_BODY, so they must include the content type as well as the token. Without it the host
  // sends the request with no token.
  test::HttpResponse create(const json& snapshot, const std::vector<std::string>& targets,
                            const std::optional<test::Headers>& as_other = std::nullopt) {
    const json body{{"snapshot", snapshot}, {"target_source_ids", targets}};
    if (as_other) return server.connect_from(OTHER_DEVICE).request("POST", "/api/online/publications", *as_other,
                                                                  body.dump());
    return server.request("POST", "/api/online/publications", JSON_BODY, body.dump());
  }

  // A created publication's answer, the creation asserted.
  json created(const json& snapshot, const std::vector<std::string>& targets) {
    // For setup steps that must succeed. Tests of refusals call create directly, because this
    // helper records a failure for a status other than 201.
    const auto answer = create(snapshot, targets);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json();
  }

  json list(const std::optional<test::Headers>& as_other = std::nullopt) {
    const auto answer = as_other ? server.connect_from(OTHER_DEVICE).request("GET", "/api/online/publications",
                                                                             *as_other)
                                 : server.request("GET", "/api/online/publications");
    // The status is checked here so that callers can compare the entries straight away.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["publications"];
  }

  // The route takes no body; the publication id in the path is its whole input.
  test::HttpResponse simulate(const std::string& publication_id,
                              const std::optional<test::Headers>& as_other = std::nullopt) {
    const std::string target = "/api/online/publications/" + publication_id + "/simulate";
    if (as_other) return server.connect_from(OTHER_DEVICE).request("POST", target, *as_other);
    return server.request("POST", target);
  }

  // The body is passed as raw text rather than json, so that tests can send arrays, odd spacing
  // and a chosen member order.
  test::HttpResponse patch(const std::string& publication_id, const std::string& target_id, const std::string& body,
                           const std::optional<test::Headers>& as_other = std::nullopt) {
    const std::string target = "/api/online/publications/" + publication_id + "/targets/" + target_id;
    if (as_other) return server.connect_from(OTHER_DEVICE).request("PATCH", target, *as_other, body);
    return server.request("PATCH", target, JSON_BODY, body);
  }

  // A write token of a user on the local network, as its headers.
  test::Headers other_device_writer() {
    // The id is fixed, and INSERT OR IGNORE keeps the existing row if a test asks for headers
    // twice.
    const int id = 41;
    server.state().libraries.primary()->pool().get()->exec(fmt::format(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES ({0}, 'user{0}', 'x', 'local_network', 1)",
        id));
    // The claims repeat the id, name, access level and write right of the row above and expire an
    // hour from now. The token is made with the running server's own secret, so it passes as one
    // of that server's tokens.
    server::middleware::access_control::Claims claims{
        id, fmt::format("user{}", id), "local_network", true, std::time(nullptr) + 3600,
        std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + server::middleware::access_control::encode_claims(
                                              claims, server.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  // One stored target as the database holds it. An empty optional stands for SQL NULL, which the
  // tests must tell apart from stored text such as '{}' or 'null'.
  struct TargetRow {
    std::string state;
    std::int64_t attempt_count = 0;
    std::optional<std::string> remote_post_id, remote_url, receipt_json, error_json;
    std::string updated_at;
  };
  TargetRow target_row(const std::string& target_id) {
    // The connection is kept in a variable because the statement below uses it. Declared first, it
    // is destroyed after the statement.
    auto db = online_db();
    SQLite::Statement query(*db,
                            "SELECT state,attempt_count,remote_post_id,remote_url,receipt_json,error_json,updated_at "
                            "FROM publication_targets WHERE target_id=?1");
    query.bind(1, target_id);
    EXPECT_TRUE(query.executeStep()) << target_id;
    TargetRow row;
    row.state = query.getColumn(0).getString();
    row.attempt_count = query.getColumn(1).getInt64();
    // NULL is tested first because getString would turn it into an empty text, and a cleared
    // column would then look like a stored empty one.
    auto text = [&](int column) -> std::optional<std::string> {
      if (query.getColumn(column).isNull()) return std::nullopt;
      return query.getColumn(column).getString();
    };
    row.remote_post_id = text(2);
    row.remote_url = text(3);
    row.receipt_json = text(4);
    row.error_json = text(5);
    row.updated_at = query.getColumn(6).getString();
    return row;
  }

  // Members are built in this order and destroyed in reverse. The library is made from the
  // server's primary library, so the server has to stand before it.
  test::TestServer server;
  test::FakeBoard board;
  test::ImageLibrary library;
  test::TempDir pictures;
  int fakes = 0;
};

// --- creation ------------------------------------------------------------------

TEST_F(OnlinePublications, FreezesThePictureAndQueuesOneTargetPerSourceInOrder) {
  // The line break in the content makes the digest depend on the file being written in binary
  // mode. The text is 14 bytes and the padding 3000, so 3014 bytes are hashed.
  const std::string bytes = "picture bytes\n" + std::string(3000, 'p');
  // The tags are given out of alphabetical order, so that the expected list can tell the order of
  // ids from an order by name.
  const auto image = add_picture(DIRECTORY, "sky.png", bytes,
                                 {.rating = "r", .prompt = "a prompt", .tags = {"zebra", "apple"}});
  const std::string first = upload_source("first");
  const std::string second = upload_source("second");

  // Each change checks one rule: the rating is replaced by the picture's "r", the alt text is
  // kept, a null warning stays null and an unknown member is dropped. The caption is left out, so
  // it is taken from the prompt.
  json snapshot = snapshot_body(image);
  snapshot["rating"] = "pg";
  snapshot["alt_text"] = "alt";
  snapshot["content_warning"] = nullptr;
  snapshot["ignored"] = true;
  // The sources are named in the reverse of the order they were registered in, which shows that
  // the targets follow the request.
  const auto answer = create(snapshot, {second, first});
  ASSERT_EQ(answer.status, 201) << answer.body;
  const json body = answer.json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"created_at", "publication_id", "snapshot", "targets"}));
  const std::string publication_id = body["publication_id"];
  EXPECT_TRUE(std::regex_match(publication_id, UUID_V4)) << publication_id;
  const std::string created_at = body["created_at"];

  const std::string digest = sha256_hex(bytes);
  // Members that the server drops or adds would show here, because the whole object is compared.
  // Its member order would not, which is why the stored text is compared separately below.
  const json expected_snapshot = {{"library_id", server.state().libraries.primary()->uuid()},
                                  {"directory_id", DIRECTORY},
                                  {"image_id", image},
                                  {"content_sha256", digest},
                                  {"caption", "a prompt"},
                                  {"alt_text", "alt"},
                                  {"content_warning", nullptr},
                                  {"tags", {"zebra", "apple"}},  // in the order of the tags' ids
                                  {"rating", "r"}};
  EXPECT_EQ(body["snapshot"], expected_snapshot);

  ASSERT_EQ(body["targets"].size(), 2u);
  std::vector<std::string> target_ids;
  for (std::size_t i = 0; i < 2; ++i) {
    const json& target = body["targets"][i];
    const std::string source = i == 0 ? second : first;
    EXPECT_EQ(keys_of(target), (std::vector<std::string>{"idempotency_key", "source_id", "state", "target_id"}));
    EXPECT_EQ(target["source_id"], source);
    EXPECT_EQ(target["state"], "queued");
    // The key joins publication, source and a fixed ending, as in "P:S:publish:1" for publication
    // P and source S. Two targets for one source within a publication would share a key, and the
    // table's unique constraint refuses that.
    EXPECT_EQ(target["idempotency_key"], publication_id + ":" + source + ":publish:1");
    EXPECT_TRUE(std::regex_match(target["target_id"].get<std::string>(), UUID_V4)) << target;
    target_ids.push_back(target["target_id"]);
  }
  EXPECT_NE(target_ids[0], target_ids[1]);

  // The stored form: compact, the nine keys in order.
  auto db = online_db();
  SQLite::Statement intent(*db, "SELECT snapshot_json,created_at FROM publication_intents WHERE publication_id=?1");
  intent.bind(1, publication_id);
  ASSERT_TRUE(intent.executeStep());
  // Compared as text, because comparing parsed objects would hide spacing and member order.
  EXPECT_EQ(intent.getColumn(0).getString(),
            fmt::format(R"({{"library_id":"{}","directory_id":1,"image_id":{},"content_sha256":"{}",)"
                        R"("caption":"a prompt","alt_text":"alt","content_warning":null,"tags":["zebra","apple"],)"
                        R"("rating":"r"}})",
                        server.state().libraries.primary()->uuid(), image, digest));
  EXPECT_EQ(intent.getColumn(1).getString(), created_at);
  // Both keys begin with the same publication id, so this order depends on the random source ids.
  // The loop therefore checks each row against its own connection id and not against a position.
  SQLite::Statement targets(*db,
                            "SELECT target_id,connection_id,idempotency_key,state,attempt_count,remote_post_id,"
                            "remote_url,receipt_json,error_json,updated_at FROM publication_targets "
                            "WHERE publication_id=?1 ORDER BY idempotency_key");
  targets.bind(1, publication_id);
  int rows = 0;
  while (targets.executeStep()) {
    ++rows;
    EXPECT_EQ(targets.getColumn(3).getString(), "queued");
    EXPECT_EQ(targets.getColumn(4).getInt64(), 0);
    // Columns 5 to 8 are the post id, address, receipt and error, which stay NULL until something
    // happens to the delivery.
    for (int column = 5; column <= 8; ++column) EXPECT_TRUE(targets.getColumn(column).isNull()) << column;
    // A new target's update time is the creation time itself. The simulation test relies on this
    // when it expects the two to differ afterwards.
    EXPECT_EQ(targets.getColumn(9).getString(), created_at);
    EXPECT_EQ(targets.getColumn(2).getString(),
              publication_id + ":" + targets.getColumn(1).getString() + ":publish:1");
  }
  EXPECT_EQ(rows, 2);

  // The same picture again makes an independent publication.
  const json again = created(snapshot_body(image), {first});
  // A new publication id also gives new idempotency keys, so publishing to a source that was used
  // before does not break the unique constraint.
  EXPECT_NE(again["publication_id"], publication_id);
}

// Peak resident memory of this process (the server runs in it), in bytes.
std::size_t peak_resident_bytes() {
  // The kernel writes the line as "VmHWM:", blanks, a number and "kB". Cutting six characters
  // leaves the blanks, which stoull skips, and it stops at the unit; the factor 1024 turns kB into
  // bytes. The result is 0 when there is no such line.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(OnlinePublications, ALargeFileIsHashedInPiecesNotHeldWhole) {
  // 200 MiB of zeros, sparse: read at memory speed, with nothing on disk.
  constexpr std::uintmax_t SIZE = 200ull * 1024 * 1024;
  const fs::path file = pictures / "large.mp4";
  // resize_file needs an existing file, so an empty one is made first. Growing it leaves a hole
  // that reads as zeros.
  std::ofstream(file).close();
  fs::resize_file(file, SIZE);
  // Recorded by hand instead of through add_picture, which takes the content as one string and
  // would itself hold 200 MiB in memory.
  test::FixtureImage image;
  image.files = {test::FixtureFile{.extension = "mp4", .path = file.string()}};
  const auto id = library.add_image(DIRECTORY, image);
  const std::string source = upload_source("board");

  // The peak counted from here (what the harness did before does not count).
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the source is registered and probed, so the growth measured below comes from the
  // creation request. Writing 5 to clear_refs has just lowered the recorded peak to the present
  // size.
  const std::size_t before = peak_resident_bytes();
  const json answer = created(snapshot_body(id), {source});
  // Written as a constant because sha256_hex needs the whole content in memory, in the very
  // process being measured. It belongs to exactly SIZE zero bytes, so a new size needs a new
  // digest.
  EXPECT_EQ(answer["snapshot"]["content_sha256"], "72abf2ca8f36943ebe2e49ca3a51d409ca5f0bfcffab6c9d25643c17c32889da");
  // The limit lies well below the 200 MiB of the file, so reading it whole would exceed it, while
  // 64 MiB leaves room for buffers and the server's other work.
  EXPECT_LT(peak_resident_bytes() - before, 64u * 1024 * 1024);
}

// Each case sends one variation of the snapshot and checks the members it is about. The picture's
// own rating and digest win over the body, whereas caption and tags are filled in only when the
// body leaves them open.
TEST_F(OnlinePublications, TheSnapshotTakesThePicturesOwnValues) {
  const std::string bytes = "tagged picture";
  const std::string digest = sha256_hex(bytes);
  // Tags 3 and 7 exist in the library; 12 does not.
  {
    auto connection = server.state().libraries.primary()->pool().get();
    // The ids are chosen by hand so that the order by id is known: 'three' before 'seven'.
    connection->exec("INSERT INTO tags (id, name) VALUES (3, 'three'), (7, 'seven')");
  }
  const auto tagged = add_picture(DIRECTORY, "tagged.png", bytes, {.rating = "x"});
  {
    auto pool = server.state().libraries.primary()->directory_dbs().get_pool(DIRECTORY);
    auto connection = pool.get();
    // The links go in as 7, 3, 12, out of order. The expected answer is "three", "seven": sorted
    // by tag id, with 12 left out because it has no name to give.
    connection->exec(fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({0},7),({0},3),({0},12)", tagged));
  }
  const auto without_prompt = add_picture(DIRECTORY, "plain.png", "plain", {.rating = "pg13"});
  // This picture and the one before differ in having a prompt, so the same null caption can be
  // seen both staying null and being filled in.
  const auto with_prompt = add_picture(DIRECTORY, "prompted.png", "prompted", {.prompt = "the prompt"});
  const std::string source = upload_source("board");

  struct Case {
    const char* name;
    std::int64_t image;
    json changes;  // merged into the body's snapshot
    json expected;  // members of the answered snapshot
  };
  const std::vector<Case> cases = {
      {"empty tags take the picture's names in id order, skipping a missing one", tagged, json::object(),
       {{"tags", {"three", "seven"}}, {"rating", "x"}, {"content_sha256", digest}}},
      {"given tags are kept", tagged, {{"tags", {"mine", "three"}}}, {{"tags", {"mine", "three"}}}},
      {"a null caption without a prompt stays null", without_prompt, {{"caption", nullptr}},
       {{"caption", nullptr}, {"rating", "pg13"}}},
      {"a null caption takes the prompt", with_prompt, {{"caption", nullptr}}, {{"caption", "the prompt"}}},
      {"an absent caption takes the prompt", with_prompt, json::object(), {{"caption", "the prompt"}}},
      {"an empty caption stays empty", with_prompt, {{"caption", ""}}, {{"caption", ""}}},
      {"the lower-case digest passes", tagged, {{"content_sha256", digest}}, {{"content_sha256", digest}}},
      {"a null digest is filled in", tagged, {{"content_sha256", nullptr}}, {{"content_sha256", digest}}},
      {"library_id and rating are replaced", tagged, {{"library_id", "other-library"}, {"rating", "pg"}},
       {{"library_id", server.state().libraries.primary()->uuid()}, {"rating", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json snapshot = snapshot_body(c.image);
    // update overwrites members of the same name and keeps a null as a member. merge_patch would
    // delete such members, and the cases that send a null caption or digest would then send none.
    snapshot.update(c.changes);
    const json answer = created(snapshot, {source});
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(answer["snapshot"][key], value) << key;
  }
}

// The cases share one store, which must stay empty after each of them. Several put a usable source
// before the bad one, so a creation that wrote rows while still checking its targets would leave
// something behind.
TEST_F(OnlinePublications, RefusedCreationsStoreNothing) {
  const std::string bytes = "the picture";
  const auto image = add_picture(DIRECTORY, "pic.png", bytes);
  // Two ways for a picture to be unavailable: this one is marked present but its file is deleted,
  // and the next keeps its file but is marked as not present. Both get the same answer.
  const auto gone = add_picture(DIRECTORY, "gone.png", "soon gone");
  fs::remove(pictures / "gone.png");
  const auto not_present = add_picture(DIRECTORY, "absent.png", "marked absent");
  {
    auto pool = server.state().libraries.primary()->directory_dbs().get_pool(DIRECTORY);
    pool.get()->exec(fmt::format("UPDATE image_files SET file_exists=0 WHERE image_id={}", not_present));
  }
  // A folder row without any database.
  library.add_directory_row(5);

  const std::string ready = upload_source("ready");
  const std::string disabled = upload_source("disabled");
  disable(disabled);
  // Left unprobed, so it is enabled but has no upload capability. It shares its refusal text with
  // the disabled source.
  const std::string read_only = registered_source("readonly");
  const std::string corrupt = upload_source("corrupt");
  // Probed first and then damaged, so the source is enabled and the stored capabilities are the
  // one thing wrong with it.
  online_db()->exec("UPDATE remote_sources SET capabilities_json='{not' WHERE source_id='" + corrupt + "'");

  // The digest is the right one in the wrong case, which shows that the comparison is exact and
  // nothing is lower-cased first.
  json upper_digest = snapshot_body(image);
  upper_digest["content_sha256"] = upper(sha256_hex(bytes));
  json other_digest = snapshot_body(image);
  other_digest["content_sha256"] = sha256_hex("other");

  struct Case {
    const char* name;
    json snapshot;
    std::vector<std::string> targets;
    int status;
    std::string detail;
  };
  // The first case has no targets, and its folder 77 and image 999 do not exist either; the answer
  // about targets shows which check comes first. In the last case both targets pass the checks and
  // the second insert fails on the shared idempotency key, so the first target and the publication
  // must be undone too.
  const std::vector<Case> cases = {
      {"no targets, before the picture is looked at", snapshot_body(999, 77), {}, 400,
       "Select at least one publication target"},
      {"no database for the folder", snapshot_body(image, 77), {ready}, 400, "Publication directory is unavailable"},
      {"a folder row without a database", snapshot_body(image, 5), {ready}, 400,
       "Publication directory is unavailable"},
      {"no such image", snapshot_body(999), {ready}, 400, "Publication media is unavailable"},
      {"no file marked present", snapshot_body(not_present), {ready}, 400, "Publication media is unavailable"},
      {"the file is gone from disk", snapshot_body(gone), {ready}, 400, "Publication media is unavailable"},
      {"an upper-case digest", upper_digest, {ready}, 400, "Publication media changed"},
      {"another digest", other_digest, {ready}, 400, "Publication media changed"},
      {"an unknown source", snapshot_body(image), {ready, "no-such-source"}, 400, "Publication target does not exist"},
      {"a disabled source after a good one", snapshot_body(image), {ready, disabled}, 400,
       "Publication target is disabled or read-only"},
      {"a source that cannot take uploads", snapshot_body(image), {read_only}, 400,
       "Publication target is disabled or read-only"},
      {"unreadable capabilities", snapshot_body(image), {ready, corrupt}, 500,
       "Publication target capabilities are corrupt"},
      {"a source listed twice", snapshot_body(image), {ready, ready}, 500,
       "Database error: UNIQUE constraint failed: publication_targets.idempotency_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = create(c.snapshot, c.targets);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
    // Counted inside the loop, so that rows left behind are reported under the case that made
    // them.
    EXPECT_EQ(count("publication_intents"), 0);
    EXPECT_EQ(count("publication_targets"), 0);
  }
  // No database appeared for the folder that had none.
  EXPECT_FALSE(fs::exists(server.state().libraries.primary()->directory_dbs().database_path(77)));
  EXPECT_FALSE(fs::exists(server.state().libraries.primary()->directory_dbs().database_path(5)));
  EXPECT_EQ(list(), json::array());
}

// These bodies fail while being read and get 422. Bodies that read well but name something
// unusable get 400 or 500, as in the test before.
TEST_F(OnlinePublications, BodiesThatDoNotReadAreRefusedByTheReader) {
  const auto image = add_picture(DIRECTORY, "pic.png", "x");
  const std::string source = upload_source("board");
  struct Case {
    const char* name;
    json body;
  };
  json no_tags = snapshot_body(image);
  no_tags.erase("tags");
  json text_id = snapshot_body(image);
  // The text "1" could be turned into a number, but the reader must refuse it.
  text_id["image_id"] = "1";
  const std::vector<Case> cases = {
      {"no targets member", {{"snapshot", snapshot_body(image)}}},
      {"no snapshot", {{"target_source_ids", {source}}}},
      {"a snapshot without tags", {{"snapshot", no_tags}, {"target_source_ids", {source}}}},
      {"an image id as text", {{"snapshot", text_id}, {"target_source_ids", {source}}}},
      {"a target that is a number", {{"snapshot", snapshot_body(image)}, {"target_source_ids", {1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.request("POST", "/api/online/publications", JSON_BODY, c.body.dump());
    EXPECT_EQ(answer.status, 422) << answer.body;
  }
  EXPECT_EQ(count("publication_intents"), 0);
}

// --- the list ------------------------------------------------------------------

TEST_F(OnlinePublications, AnEmptyStoreListsNothing) {
  const auto answer = server.request("GET", "/api/online/publications");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Compared as text, so that an empty list cannot be confused with null or a missing member.
  EXPECT_EQ(answer.body, R"({"publications":[]})");
}

TEST_F(OnlinePublications, ListsOneEntryPerTargetNewestFirstWithUnreadableColumnsAsNull) {
  // Holds the nine members a created snapshot has, so the entry's snapshot can be compared with
  // this same text parsed.
  const std::string readable =
      R"({"library_id":"l","directory_id":1,"image_id":2,"content_sha256":null,"caption":"c","alt_text":null,)"
      R"("content_warning":null,"tags":[],"rating":null})";
  {
    auto db = online_db();
    // The rows are written directly, because the tests need chosen times and damaged columns that
    // creation does not produce.
    SQLite::Statement intent(*db, "INSERT INTO publication_intents VALUES(?1,?2,?3)");
    // Two publications share a time to bring out the order between equals, and one of them has a
    // snapshot that does not parse.
    const std::vector<std::array<std::string, 3>> intents = {
        {"p-old", readable, "2024-01-01T00:00:00+00:00"},
        {"p-new-a", readable, "2024-03-01T00:00:00+00:00"},
        {"p-new-b", "{not json", "2024-03-01T00:00:00+00:00"},
        {"p-lonely", readable, "2025-01-01T00:00:00+00:00"},  // no targets: not listed
    };
    for (const auto& [id, text, at] : intents) {
      // A statement that has run must be reset before new values can be bound to it. On the first
      // pass this does nothing.
      intent.reset();
      intent.bind(1, id);
      intent.bind(2, text);
      intent.bind(3, at);
      intent.exec();
    }
    // Inserted in the order t3, t1, t2, t0, which differs from the expected one, so the list
    // cannot pass by returning rows as they were stored.
    db->exec(
        "INSERT INTO publication_targets VALUES"
        "('t3','p-new-a','s1','k3','published',2,'77','https://b.example/77','{\"a\":1}',NULL,'u3'),"
        "('t1','p-new-b','s2','k1','failed_retryable',1,NULL,NULL,'not json','{\"message\":\"m\",\"retryable\":true}','u1'),"
        "('t2','p-new-a','s2','k2','queued',0,NULL,NULL,NULL,'[broken','u2'),"
        "('t0','p-old','s1','k0','queued',0,NULL,NULL,'null',NULL,'u0')");
  }
  const json entries = list();
  // Four targets give four entries. The publication without targets has the latest time of the
  // four, so if it were listed it would come first.
  ASSERT_EQ(entries.size(), 4u);
  // Newest first; equal times interleave by target id.
  std::vector<std::string> order;
  for (const auto& entry : entries) order.push_back(entry["target"]["target_id"]);
  // t1 belongs to p-new-b, t2 and t3 to p-new-a, and the three share a time, so the target id
  // decides among them. t0 is last because its publication is older.
  EXPECT_EQ(order, (std::vector<std::string>{"t1", "t2", "t3", "t0"}));
  EXPECT_EQ(keys_of(entries[0]), (std::vector<std::string>{"created_at", "publication_id", "snapshot", "target"}));
  EXPECT_EQ(keys_of(entries[0]["target"]),
            (std::vector<std::string>{"attempt_count", "error", "receipt", "remote_post_id", "remote_url", "source_id",
                                      "state", "target_id", "updated_at"}));

  EXPECT_EQ(entries[0]["publication_id"], "p-new-b");
  EXPECT_TRUE(entries[0]["snapshot"].is_null());
  EXPECT_EQ(entries[0]["created_at"], "2024-03-01T00:00:00+00:00");
  // The receipt column holds "not json" and becomes null, while the error beside it parses and is
  // given as an object. One damaged column does not spoil the rest of the entry.
  EXPECT_EQ(entries[0]["target"],
            (json{{"attempt_count", 1},
                  {"error", {{"message", "m"}, {"retryable", true}}},
                  {"receipt", nullptr},
                  {"remote_post_id", nullptr},
                  {"remote_url", nullptr},
                  {"source_id", "s2"},
                  {"state", "failed_retryable"},
                  {"target_id", "t1"},
                  {"updated_at", "u1"}}));
  EXPECT_EQ(entries[1]["snapshot"], json::parse(readable));
  EXPECT_TRUE(entries[1]["target"]["error"].is_null());
  EXPECT_EQ(entries[2]["publication_id"], "p-new-a");
  EXPECT_EQ(entries[2]["target"]["receipt"], (json{{"a", 1}}));
  EXPECT_EQ(entries[2]["target"]["remote_post_id"], "77");
  EXPECT_EQ(entries[2]["target"]["remote_url"], "https://b.example/77");
  EXPECT_EQ(entries[2]["target"]["attempt_count"], 2);
  // This column holds the text 'null', which is valid JSON for null, so it is answered the same
  // way as an unreadable one.
  EXPECT_TRUE(entries[3]["target"]["receipt"].is_null());
}

// --- simulation ----------------------------------------------------------------

TEST_F(OnlinePublications, SimulationPublishesTheTargetsOfFakeSourcesOnce) {
  const auto image = add_picture(DIRECTORY, "pic.png", "x");
  const std::string fake = fake_source("fake");
  const std::string other_fake = fake_source("other");
  const std::string real = upload_source("real");
  // The real source stands between the two fake ones, so skipping it cannot be mistaken for
  // stopping early. Targets 0, 1 and 2 below follow this order.
  const json publication = created(snapshot_body(image), {fake, real, other_fake});
  const std::string id = publication["publication_id"];
  const std::string fake_target = publication["targets"][0]["target_id"];
  const std::string real_target = publication["targets"][1]["target_id"];
  const std::string kept_target = publication["targets"][2]["target_id"];
  // A failed target that already has a post id, an address and an error keeps them.
  online_db()->exec("UPDATE publication_targets SET state='failed_retryable',attempt_count=3,remote_post_id='kept',"
                    "remote_url='https://kept.example/1',error_json='{\"message\":\"old\"}' WHERE target_id='" +
                    kept_target + "'");

  const auto answer = simulate(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Two of the three targets: the queued fake one and the fake one that had failed but may be
  // retried. The real one is not counted.
  EXPECT_EQ(answer.body, R"({"updated_targets":2})");

  const TargetRow row = target_row(fake_target);
  EXPECT_EQ(row.state, "published");
  EXPECT_EQ(row.attempt_count, 1);
  // The post id and the address both use the first eight characters of the target id, so a target
  // 1a2b3c4d-... gets "fake-1a2b3c4d".
  EXPECT_EQ(row.remote_post_id, "fake-" + fake_target.substr(0, 8));
  EXPECT_EQ(row.remote_url, "https://fake-board.invalid/posts/" + fake_target.substr(0, 8));
  EXPECT_EQ(row.receipt_json, R"({"provider":"fake","idempotent":true})");
  EXPECT_EQ(row.error_json, std::nullopt);
  // Creation stored its own time in this column, so a different value shows that the simulation
  // wrote a new one.
  EXPECT_NE(row.updated_at, publication["created_at"]);

  const TargetRow kept = target_row(kept_target);
  EXPECT_EQ(kept.state, "published");
  // The count goes on from the stored 3 instead of starting again at 1.
  EXPECT_EQ(kept.attempt_count, 4);
  EXPECT_EQ(kept.remote_post_id, "kept");
  EXPECT_EQ(kept.remote_url, "https://kept.example/1");
  // The old error stays although the state is now published. A hand-set state behaves differently:
  // a PATCH without an error clears it.
  EXPECT_EQ(kept.error_json, R"({"message":"old"})");

  const TargetRow untouched = target_row(real_target);
  // Also queued, but its source is a real one, so the simulation leaves it waiting.
  EXPECT_EQ(untouched.state, "queued");
  EXPECT_EQ(untouched.attempt_count, 0);

  // Nothing is left for a second call.
  const auto again = simulate(id);
  // Both fake targets are published by now and the queued one left is real, so there is nothing to
  // deliver. The count below shows that the refused call did not add another attempt.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(detail_of(again), "No queued fake deliveries were available");
  EXPECT_EQ(target_row(fake_target).attempt_count, 1);
}

TEST_F(OnlinePublications, SimulationWithoutFakeTargetsChangesNothing) {
  const auto image = add_picture(DIRECTORY, "pic.png", "x");
  const std::string real = upload_source("real");
  const json publication = created(snapshot_body(image), {real});
  // A publication without fake targets and an id that does not exist get the same refusal, so the
  // answer does not tell them apart.
  for (const std::string& id : {publication["publication_id"].get<std::string>(), std::string("no-such-publication")}) {
    SCOPED_TRACE(id);
    const auto answer = simulate(id);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(detail_of(answer), "No queued fake deliveries were available");
  }
  EXPECT_EQ(target_row(publication["targets"][0]["target_id"]).state, "queued");
  EXPECT_EQ(board.requests_for("/api/client/v1/publications").size(), 0u);
}

// --- preflight -----------------------------------------------------------------

TEST_F(OnlinePublications, PreflightSaysWhichSourcesCanTakeTheUpload) {
  const std::string ready = upload_source("ready");
  const std::string never_probed = registered_source("never");
  const std::string disabled = upload_source("disabled");
  disable(disabled);
  const std::string unreadable = upload_source("unreadable");
  // Damaged after a good probe, so the refusal comes from the text not parsing and not from a
  // missing probe.
  online_db()->exec("UPDATE remote_sources SET capabilities_json='[' WHERE source_id='" + unreadable + "'");

  // One source is listed twice to show that the answer has one entry per id asked for, in the
  // order asked, rather than one per source.
  const json body{{"target_source_ids", {ready, never_probed, disabled, unreadable, ready}}};
  const auto answer = server.request("POST", "/api/online/publications/preflight", JSON_BODY, body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json targets = answer.json()["targets"];
  ASSERT_EQ(targets.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {ready, "ready"}, {never_probed, "read_only"}, {disabled, "disabled"}, {unreadable, "read_only"}, {ready, "ready"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const json& entry = targets[i];
    EXPECT_EQ(keys_of(entry),
              (std::vector<std::string>{"capabilities", "display_name", "eligible", "reason", "source_id"}));
    EXPECT_EQ(entry["source_id"], expected[i].first);
    EXPECT_EQ(entry["reason"], expected[i].second);
    EXPECT_EQ(entry["eligible"], expected[i].second == "ready");
    // The full set of eleven capabilities is given even for the source that was not probed and the
    // one whose stored text does not parse.
    EXPECT_EQ(entry["capabilities"].size(), 11u);
  }
  EXPECT_EQ(targets[0], targets[4]);
  EXPECT_EQ(targets[0]["display_name"], "ready");
  EXPECT_EQ(targets[0]["capabilities"]["upload"], true);
  EXPECT_EQ(targets[2]["capabilities"]["upload"], true);  // disabled whatever it can do
  // Here unreadable capabilities count as having no upload, and the source is merely reported as
  // read-only. Creation with a source in the same condition is answered with 500.
  EXPECT_EQ(targets[3]["capabilities"]["upload"], false);

  // An empty choice is a valid question here, whereas creation refuses it with 400.
  const auto empty =
      server.request("POST", "/api/online/publications/preflight", JSON_BODY, R"({"target_source_ids":[]})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"targets":[]})");

  // One unknown id fails the whole request.
  const json with_unknown{{"target_source_ids", {ready, "no-such-source", disabled}}};
  const auto unknown = server.request("POST", "/api/online/publications/preflight", JSON_BODY, with_unknown.dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Remote source not found"})");
  // It contacted no board.
  EXPECT_EQ(board.requests().size(), 6u);  // the three probes' two requests each
}

// --- the hand-set state ---------------------------------------------------------

TEST_F(OnlinePublications, ATargetsStateIsSetByHandFromTheElevenStates) {
  const auto image = add_picture(DIRECTORY, "pic.png", "x");
  const std::string source = upload_source("board");
  const json first = created(snapshot_body(image), {source});
  // The same picture and source again, which gives a real target under another publication for the
  // mismatched pairs at the end.
  const json second = created(snapshot_body(image), {source});
  const std::string id = first["publication_id"];
  const std::string target = first["targets"][0]["target_id"];
  // Gives the delivery columns recognisable values, so the loop can show that a PATCH leaves them
  // alone. The stored error is there to be cleared by the first case.
  online_db()->exec("UPDATE publication_targets SET attempt_count=2,remote_post_id='9',remote_url='https://b/9',"
                    "receipt_json='{}',error_json='{\"message\":\"before\"}' WHERE target_id='" + target + "'");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;                  // the whole answer, with {T} for the target id
    std::optional<std::string> state;    // stored afterwards
    std::optional<std::string> error_json;
  };
  std::vector<Case> cases;
  // These bodies carry no error member, so a stored error must be NULL after each of them.
  for (const char* state : {"queued", "uploading", "submitted", "pending_moderation", "published", "rejected",
                            "failed_retryable", "failed_terminal", "retract_requested", "retracted",
                            "remote_missing"}) {
    // The doubled braces leave a literal {T} in the text, which the loop replaces with the
    // target's id.
    cases.push_back({state, fmt::format(R"({{"state":"{}"}})", state), 200,
                     fmt::format(R"({{"state":"{}","target_id":"{{T}}"}})", state), state, std::nullopt});
  }
  const std::string invalid = R"({"detail":"Invalid publication state"})";
  // The error is parsed and written again, not stored as sent: the spaces are gone and the members
  // are sorted, so "n" now stands before "why".
  cases.push_back({"with an error object", R"({"state":"failed_terminal","error":{"why": "gone", "n": [1, 2]}})", 200,
                   R"({"state":"failed_terminal","target_id":"{T}"})", "failed_terminal", R"({"n":[1,2],"why":"gone"})"});
  // A text error is stored as JSON, with its quotation marks.
  cases.push_back({"a text error", R"({"state":"rejected","error":"spam"})", 200,
                   R"({"state":"rejected","target_id":"{T}"})", "rejected", R"("spam")"});
  cases.push_back({"a null error clears", R"({"state":"rejected","error":null})", 200,
                   R"({"state":"rejected","target_id":"{T}"})", "rejected", std::nullopt});
  // An array is read by position, the state first and the error second, and is answered like the
  // object form.
  cases.push_back({"an array body", R"(["queued",{"a":1}])", 200, R"({"state":"queued","target_id":"{T}"})",
                   "queued", R"({"a":1})"});
  cases.push_back({"an array with a null error", R"(["queued",null])", 200,
                   R"({"state":"queued","target_id":"{T}"})", "queued", std::nullopt});
  // From here on the bodies are refused, because a state must match exactly, without changing case
  // or trimming spaces. The expected "queued" and empty error are what the last accepted case left
  // behind, so a case added before this one must leave the same.
  cases.push_back({"capitalised", R"({"state":"Rejected","error":"kept?"})", 400, invalid, "queued", std::nullopt});
  cases.push_back({"upper case", R"({"state":"QUEUED"})", 400, invalid, "queued", std::nullopt});
  cases.push_back({"a leading space", R"({"state":" queued"})", 400, invalid, "queued", std::nullopt});
  cases.push_back({"a trailing space", R"({"state":"queued "})", 400, invalid, "queued", std::nullopt});
  cases.push_back({"unknown", R"({"state":"done"})", 400, invalid, "queued", std::nullopt});

  // The cases run in order on one target, each starting from the state the one before has stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = patch(id, target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    std::string expected = c.answer;
    // A refusal does not contain the placeholder and is compared as it stands.
    if (const auto at = expected.find("{T}"); at != std::string::npos) expected.replace(at, 3, target);
    EXPECT_EQ(answer.body, expected);
    const TargetRow row = target_row(target);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.error_json, c.error_json);
    // The PATCH leaves the delivery's own columns alone.
    EXPECT_EQ(row.attempt_count, 2);
    EXPECT_EQ(row.remote_post_id, "9");
    EXPECT_EQ(row.remote_url, "https://b/9");
    EXPECT_EQ(row.receipt_json, "{}");
  }

  // An error is stored, and a later PATCH without one clears it.
  ASSERT_EQ(patch(id, target, R"({"state":"failed_retryable","error":{"message":"x"}})").status, 200);
  EXPECT_EQ(target_row(target).error_json, R"({"message":"x"})");
  const std::string before = target_row(target).updated_at;
  ASSERT_EQ(patch(id, target, R"({"state":"failed_retryable"})").status, 200);
  EXPECT_EQ(target_row(target).error_json, std::nullopt);
  // Not strictly later, because both writes may fall within the same instant. The times are
  // compared as text.
  EXPECT_GE(target_row(target).updated_at, before);

  // Another publication's target, and an unknown one.
  const std::string others = second["targets"][0]["target_id"];
  // Two existing targets are paired with the wrong publication, one target id is unknown and one
  // publication id is unknown. The answer is the same for all four, so it does not tell which half
  // was wrong.
  for (const auto& [publication, target_id] :
       std::vector<std::pair<std::string, std::string>>{{id, others}, {second["publication_id"].get<std::string>(), target},
                                                        {id, "no-such-target"}, {"no-such", target}}) {
    const auto answer = patch(publication, target_id, R"({"state":"queued"})");
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(answer.body, R"({"detail":"Publication target not found"})");
  }
  EXPECT_EQ(target_row(others).state, "queued");
}

TEST_F(OnlinePublications, PatchBodiesThatDoNotReadAreRefusedByTheReader) {
  const auto image = add_picture(DIRECTORY, "pic.png", "x");
  const json publication = created(snapshot_body(image), {upload_source("board")});
  const std::string target = "/api/online/publications/" + publication["publication_id"].get<std::string>() +
                             "/targets/" + publication["targets"][0]["target_id"].get<std::string>();
  // The body itself would be accepted as JSON, so the content type alone causes this refusal.
  const auto plain = server.request("PATCH", target, {{"Content-Type", "text/plain"}}, R"({"state":"queued"})");
  EXPECT_EQ(plain.status, 415) << plain.body;
  // A missing state, a state that is a number, an array with no first element and a bare text.
  // They fail in the reader with 422, unlike an unknown state name, which reads well and gets 400.
  for (const char* body : {R"({"error":{"message":"x"}})", R"({"state":5})", R"([])", R"("queued")"}) {
    SCOPED_TRACE(body);
    const auto answer = server.request("PATCH", target, JSON_BODY, body);
    EXPECT_EQ(answer.status, 422) << answer.body;
  }
  EXPECT_EQ(target_row(publication["targets"][0]["target_id"]).state, "queued");
}

// --- hidden folders -------------------------------------------------------------

// What a caller that may not see folder 2 (hidden) but sees folder 1 is
// answered, with the publications made on the host from both.
struct HiddenFolderCase {
  // Also used as the ending of the test's name, so it must be unique and made of letters and
  // digits.
  const char* name;
  bool from_other_device;  // else the host with family mode locked
};

class OnlinePublicationsHidden : public OnlinePublications,
                                 public ::testing::WithParamInterface<HiddenFolderCase> {};

TEST_P(OnlinePublicationsHidden, AFolderHiddenFromTheCallerIsAnsweredAsOneThatDoesNotExist) {
  constexpr std::int64_t HIDDEN = 2;
  // Hidden in both ways at once: lan_visible keeps it from the other device and family_safe from
  // the host while family mode is locked. One folder therefore serves both parameters.
  library.add_directory(HIDDEN, {.name = "Private", .lan_visible = false, .family_safe = false});
  const auto seen_image = add_picture(DIRECTORY, "seen.png", "seen");
  const auto hidden_image = add_picture(HIDDEN, "hidden.png", "hidden");
  // Both publications get the fake source as target 0, for the simulation, and the real one as
  // target 1, for the hand-set state.
  const std::string fake = fake_source("fake");
  const std::string real = upload_source("real");

  // Made on the host, which sees everything.
  const json seen = created(snapshot_body(seen_image, DIRECTORY), {fake, real});
  const json hidden = created(snapshot_body(hidden_image, HIDDEN), {fake, real});
  // An entry whose snapshot does not read.
  online_db()->exec(
      "INSERT INTO publication_intents VALUES('p-unreadable','{','2020-01-01T00:00:00+00:00');"
      "INSERT INTO publication_targets VALUES('t-unreadable','p-unreadable','s','k-u','queued',0,NULL,NULL,NULL,NULL,"
      "'2020-01-01T00:00:00+00:00')");
  // Two targets from each publication and the unreadable entry make five. The unrestricted host
  // does see that entry, which matters for the list below.
  ASSERT_EQ(list().size(), 5u);

  // Stays empty in the family-mode case, so the helpers go on sending as the host and the lock
  // alone restricts them. The lock is set after the publications are made, because creation from
  // the hidden folder would be refused under it.
  std::optional<test::Headers> caller;
  if (GetParam().from_other_device)
    caller = other_device_writer();
  else
    server.state().family_mode_locked = true;

  // Creation.
  const auto refused = create(snapshot_body(hidden_image, HIDDEN), {real}, caller);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, R"({"detail":"Publication directory is unavailable"})");
  // The same caller succeeds with the visible folder, so the refusal above is about the folder and
  // not about the right to publish.
  const auto allowed = create(snapshot_body(seen_image, DIRECTORY), {real}, caller);
  EXPECT_EQ(allowed.status, 201) << allowed.body;
  const std::string allowed_id = allowed.json().value("publication_id", "");

  // The list leaves out the hidden folder's and the unreadable entries.
  std::map<std::string, int> listed;
  // Counts entries by publication: two for the one made on the host, one for the one just created.
  // The unreadable entry is left out because its snapshot does not say which folder it came from.
  for (const auto& entry : list(caller)) ++listed[entry["publication_id"]];
  EXPECT_EQ(listed, (std::map<std::string, int>{{seen["publication_id"], 2}, {allowed_id, 1}}));

  // Simulation.
  const auto not_simulated = simulate(hidden["publication_id"], caller);
  EXPECT_EQ(not_simulated.status, 400) << not_simulated.body;
  EXPECT_EQ(not_simulated.body, R"({"detail":"No queued fake deliveries were available"})");
  EXPECT_EQ(target_row(hidden["targets"][0]["target_id"]).state, "queued");
  const auto simulated = simulate(seen["publication_id"], caller);
  EXPECT_EQ(simulated.status, 200) << simulated.body;

  // The hand-set state.
  const auto unpatched = patch(hidden["publication_id"], hidden["targets"][1]["target_id"],
                               R"({"state":"rejected"})", caller);
  EXPECT_EQ(unpatched.status, 404) << unpatched.body;
  EXPECT_EQ(unpatched.body, R"({"detail":"Publication target not found"})");
  EXPECT_EQ(target_row(hidden["targets"][1]["target_id"]).state, "queued");
  // The ids are right, but a snapshot that cannot be read does not show its folder, so this caller
  // is refused as well.
  const auto patched = patch("p-unreadable", "t-unreadable", R"({"state":"rejected"})", caller);
  EXPECT_EQ(patched.status, 404) << patched.body;
  // The simulation above dealt with target 0 alone, so the real target can still be set by hand.
  const auto seen_patch = patch(seen["publication_id"], seen["targets"][1]["target_id"], R"({"state":"rejected"})",
                                caller);
  EXPECT_EQ(seen_patch.status, 200) << seen_patch.body;

  // The host with family mode unlocked still sees every entry.
  server.state().family_mode_locked = false;
  // The five entries from before and the one the restricted caller created. In the other-device
  // case the lock was not set, and calling without headers is what makes this the host again.
  EXPECT_EQ(list().size(), 6u);
  // Succeeds because the hidden publication's fake target is still queued, which confirms that the
  // earlier refusal came from the caller's view and not from a lack of deliveries.
  EXPECT_EQ(simulate(hidden["publication_id"]).status, 200);
}

// Runs the test once per caller and names each run after its case, so a failure shows whether the
// network rule or the family-mode lock was at work.
INSTANTIATE_TEST_SUITE_P(Online, OnlinePublicationsHidden,
                         ::testing::Values(HiddenFolderCase{"OtherDevice", true},
                                           HiddenFolderCase{"FamilyModeLocked", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmarsh
