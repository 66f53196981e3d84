// Delivering publications to TarvoBooru boards (the fake board's
// publication intake on loopback): the multipart upload with its
// Idempotency-Key and credential, what each answer is recorded as, the
// failures that stay with one target, the refusals before any board is
// contacted, a file that changes while it goes out, the memory a large
// file costs, and folders hidden from the caller.
#include "online/db.h"
#include "online/limits.h"
#include "services/importer/import.h"
#include "server/middleware/access_control.h"
#include "support/eventually.h"
#include "support/fake_board.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the real server in-process against fake boards on loopback and checks what a delivery
// sends, what it answers and what it leaves in the online database. The fixture builds the common
// path: a scripted board, a watched folder with one indexed picture, then a source with an account
// and a probe, a publication, and the delivery. Tests read results from three sides: the HTTP
// answer, the publication_targets row through stored(), and the board's own log through
// received_by(). Many tests edit the database directly between publishing and delivering, because
// the API calls before that point need a working source. That order matters: a board must be
// scripted before its source is probed, and a file must have its final bytes before it is
// published.
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
// Used both to script the board's answer and to look up its log, so a delivery to another path
// would show up as no upload at all.
const std::string INTAKE = "/api/client/v1/publications";
// A second loopback address to connect from; the hidden-folder fixture has the server treat it as
// a device on the local network.
constexpr const char* OTHER_DEVICE = "127.0.0.2";
// Seen in two forms: bare as the detail of a 400 when the change is found before sending, and
// after "Bad request: " in the target's error when the file changes during the upload.
const char* const CHANGED = "Publication media changed after the immutable snapshot was created";

// Restores the shipped limits whatever a test shortened.
struct LimitsGuard {
  ~LimitsGuard() { online::set_remote_limits_for_tests(online::RemoteLimits{}); }
};

// Never throws: a body that does not parse, or that parses to something other than an object,
// comes back behind a marker, so a failed comparison prints what the server really sent.
std::string detail_of(const test::HttpResponse& answer) {
  try {
    return answer.json().value("detail", "");
  } catch (...) {
    return "(not JSON) " + answer.body;
  }
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    // High half first, so the byte 0x4b gives "4b"; lower case, to match the digests it is
    // compared with.
    text += HEX[bytes[i] >> 4];
    text += HEX[bytes[i] & 0xf];
  }
  return text;
}

// The file's SHA-256, read in pieces (the large files of these tests must
// not raise the process's own peak).
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<char> piece(1 << 16);
  // The last read usually comes up short and sets the fail bit, so gcount keeps its bytes in the
  // digest. For 100000 bytes: 65536, then 34464 with the stream already failed, then 0, which ends
  // the loop.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(in.gcount()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return hex(digest.data(), length);
}

// Adds `count` bytes after a picture's own (its decoders stop at its end),
// written in pieces.
void append_bytes(const fs::path& path, std::uint64_t count, char fill) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const std::string piece(1 << 20, fill);
  while (count > 0) {
    // The last piece is cut to what is left: 200000000 bytes go out as 190 full pieces of 1048576
    // and one of 770560, while a count of 10 is a single short write.
    const std::uint64_t now = std::min<std::uint64_t>(count, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(now));
    count -= now;
  }
}

// An intake script: the upload is read (and recorded) before the answer.
json intake(json script) {
  script["intake"] = true;
  return script;
}

// The process's peak resident size (VmHWM) in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the colon and stops at the unit, so "VmHWM:   51200 kB" gives
    // 51200.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the line is absent from the status file; a real peak is positive, so -1 cannot be
  // mistaken for one.
  return -1;
}

// The peak starts again from the present size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

json tarvo_page() {
  return json{{"images", json::array({json{{"id", 1}, {"tags", "a b"}, {"url", "/i/1.png"}}})}, {"total", 1}};
}

// A test's world: the program (in-process), a fake TarvoBooru board that
// takes uploads, and a watched folder with a picture in it.
class OnlineDelivery : public ::testing::Test {
 protected:
  // Options are taken by value and moved into the server, which lets a derived fixture start it
  // differently while sharing everything else.
  explicit OnlineDelivery(test::TestServer::Options options = {}) : server_(std::move(options)) {}

  // The picture is indexed here but no source is made, so each test chooses its own board,
  // credential and moment of publishing.
  void SetUp() override {
    script_board(board_);
    folder_ = add_folder("photos");
    picture_path_ = media_ / "photos" / "sunset.png";
    image_id_ = picture(folder_, picture_path_, 40);
  }

  // Static and given its board, so that tests needing a second board can prepare it the same way.
  // Scripting a path again later replaces the answer there, which is how tests switch the intake
  // to a failure after the probe has passed.
  static void script_board(test::FakeBoard& board) {
    board.script("/images", {{"json", tarvo_page()}});
    board.script("/api/client/v1/capabilities", {{"json", {{"capabilities", {{"publish", true}}}}}});
    board.script(INTAKE, intake({{"status", 201}, {"json", pending_answer(board)}}));
  }

  // The canonical URL is built from the board's own base URL, so with two boards the receipts
  // differ and a mix-up between targets would be noticed.
  static json pending_answer(const test::FakeBoard& board) {
    return {{"state", "pending_moderation"},
            {"remote_post_id", "77"},
            {"receipt", {{"canonical_url", board.base_url() + "/images/77"}}}};
  }

  db::library::Library& library() { return *server_.state().libraries.primary(); }

  std::int64_t add_folder(const std::string& name) {
    const fs::path path = media_ / name;
    fs::create_directories(path);
    const auto answer = server_.request("POST", "/api/directories", JSON_BODY, json{{"path", path.string()}}.dump());
    // EXPECT rather than ASSERT, here and in the other helpers that return a value: gtest's ASSERT
    // macros return from the function without a value and compile only in void functions.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("id", std::int64_t{0});
  }

  // A picture indexed by the program's importer.
  std::int64_t picture(std::int64_t folder, const fs::path& path, int shade) {
    // The shade is the first colour channel; giving pictures different shades gives them different
    // content, so one is not taken for a copy of another.
    test::write_picture(path, 16, 16, {double(shade), 90, 160}, ".png");
    const auto result = services::importer::import_file(server_.state(), library(), path.string(), folder, false);
    if (result.image_id) return *result.image_id;
    // The folder's first scan may have taken it first.
    auto connection = library().directory_dbs().get_pool(folder).get();
    // Matches the exact path text, in the folder's own database, where image_files is kept.
    SQLite::Statement row(*connection, "SELECT image_id FROM image_files WHERE original_path=?1");
    row.bind(1, path.string());
    EXPECT_TRUE(row.executeStep()) << "no image for " << path;
    return row.getColumn(0).getInt64();
  }

  void exec_library(const std::string& sql) { library().pool().get()->exec(sql); }
  void exec_folder(std::int64_t folder, const std::string& sql) {
    library().directory_dbs().get_pool(folder).get()->exec(sql);
  }
  // Opens its own connection to the server's database file. Changes made this way skip the API's
  // checks, which is the point: they produce states the API would not create.
  void exec_online(const std::string& sql) { online::open_online_db(server_.data_dir())->exec(sql); }

  // A probed TarvoBooru source of `board` with one account.
  std::string tarvo_source(const test::FakeBoard& board, const std::string& auth_kind = "bearer",
                           const std::string& secret = "board-secret") {
    const json body{{"provider_family", "tarvobooru"},
                    {"display_name", "Tarvo"},
                    {"base_url", board.base_url()},
                    {"allow_local_network", true}};
    const auto created = server_.request("POST", "/api/online/sources", JSON_BODY, body.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = created.json().value("source_id", "");
    const auto account = server_.request("POST", "/api/online/sources/" + id + "/connections", JSON_BODY,
                                         json{{"auth_kind", auth_kind}, {"secret", secret}}.dump());
    EXPECT_EQ(account.status, 201) << account.body;
    const auto probed = server_.request("POST", "/api/online/sources/" + id + "/probe");
    EXPECT_EQ(probed.status, 200) << probed.body;
    EXPECT_EQ(probed.json()["capabilities"]["upload"], true) << probed.body;
    return id;
  }

  // A publication of the test's picture (or another) to `sources`.
  json publish(const std::vector<std::string>& sources, std::optional<std::int64_t> image = std::nullopt,
               std::optional<std::int64_t> folder = std::nullopt) {
    const json body{{"snapshot",
                     {{"library_id", "any"},
                      {"directory_id", folder.value_or(folder_)},
                      {"image_id", image.value_or(image_id_)},
                      {"caption", "An evening"},
                      {"tags", json::array({"sky", "sun"})}}},
                    {"target_source_ids", sources}};
    const auto answer = server_.request("POST", "/api/online/publications", JSON_BODY, body.dump());
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json();
  }

  test::HttpResponse deliver(const std::string& publication_id, test::Headers headers = {}) {
    return server_.request("POST", "/api/online/publications/" + publication_id + "/deliver", std::move(headers));
  }

  // An empty optional stands for SQL NULL, kept apart from text. The difference matters for
  // receipt_json, where an answer without a usable body is stored as the four letters "null" and a
  // failed first attempt leaves NULL.
  struct StoredTarget {
    std::string state;
    std::int64_t attempt_count = 0;
    std::optional<std::string> remote_post_id, remote_url, receipt_json, error_json;
  };
  StoredTarget stored(const std::string& target_id) {
    // A fresh connection reads what was committed to the database, independent of what the
    // delivery answered.
    auto db = online::open_online_db(server_.data_dir());
    SQLite::Statement row(*db,
                          "SELECT state, attempt_count, remote_post_id, remote_url, receipt_json, error_json "
                          "FROM publication_targets WHERE target_id=?1");
    row.bind(1, target_id);
    StoredTarget target;
    EXPECT_TRUE(row.executeStep()) << "no target " << target_id;
    auto text = [&](int column) -> std::optional<std::string> {
      if (row.getColumn(column).isNull()) return std::nullopt;
      return row.getColumn(column).getString();
    };
    target.state = row.getColumn(0).getString();
    target.attempt_count = row.getColumn(1).getInt64();
    target.remote_post_id = text(2);
    target.remote_url = text(3);
    target.receipt_json = text(4);
    target.error_json = text(5);
    return target;
  }

  // Members are destroyed in reverse order: the server goes first, then the media folder and the
  // board it may still be using, and the limits are restored last. Moving server_ above them would
  // let it outlive what it depends on.
  LimitsGuard limits_guard_;
  test::FakeBoard board_;
  test::TempDir media_;
  test::TestServer server_;
  std::int64_t folder_ = 0;
  fs::path picture_path_;
  std::int64_t image_id_ = 0;
};

// What the intake took of one upload, with the request's own head.
struct Received {
  json headers;
  std::string path;
  json upload;
  std::vector<std::string> part_names;
  // Empty when the upload had no file part or the part carried no file name.
  std::optional<std::string> file_name;
  std::string file_sha256;
  std::string snapshot_json;
};

// Keeps the board's log order, so index 1 is the second delivery. A redelivery test relies on this
// when it compares the keys of both uploads.
std::vector<Received> received_by(const test::FakeBoard& board) {
  std::vector<Received> all;
  for (const json& logged : board.requests_for(INTAKE)) {
    Received one;
    one.headers = logged.at("headers");
    one.path = logged.value("target", "");
    one.upload = logged.value("upload", json());
    for (const json& part : one.upload.value("parts", json::array())) {
      const std::string name = part.value("name", "");
      one.part_names.push_back(name);
      // Names are recorded for all parts, in order, before this check; the file name and digest
      // are taken from the file part alone.
      if (name != "file") continue;
      if (part["filename"].is_string()) one.file_name = part["filename"].get<std::string>();
      one.file_sha256 = part.value("sha256", "");
    }
    // Looking up a missing key on a non-const json adds a null, so an upload without the field
    // leaves the text empty instead of throwing.
    if (one.upload["snapshot_json"].is_string()) one.snapshot_json = one.upload["snapshot_json"];
    all.push_back(std::move(one));
  }
  return all;
}

// The lookup is case-sensitive and the board's log uses lower-case names, so callers must pass
// "x-api-key", not "X-Api-Key". An absent header is nullopt, which lets tests assert that it was
// not sent.
std::optional<std::string> header_of(const Received& upload, const std::string& name) {
  const auto found = upload.headers.find(name);
  if (found == upload.headers.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// --- delivering ---------------------------------------------------------------

TEST_F(OnlineDelivery, DeliversTheSnapshotAndTheFileAndRecordsTheBoardsAnswer) {
  const std::string source = tarvo_source(board_);
  const json publication = publish({source});
  const std::string pub = publication["publication_id"];
  const std::string target = publication["targets"][0]["target_id"];
  // Publication, source, action and a number. The final 1 is not the attempt count: the second
  // delivery at the end of this test raises attempt_count to 2 and still sends this same key, so a
  // board can recognise the repeat.
  const std::string key = pub + ":" + source + ":publish:1";
  ASSERT_EQ(publication["targets"][0]["idempotency_key"], key);

  const auto answer = deliver(pub);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Compared as a whole object, so an extra field in the answer, such as an error beside the
  // receipt, fails the test too.
  const json expected{{"publication_id", pub},
                      {"targets", json::array({json{{"receipt", pending_answer(board_)},
                                                    {"source_id", source},
                                                    {"state", "pending_moderation"},
                                                    {"target_id", target}}})}};
  EXPECT_EQ(answer.json(), expected);

  const auto uploads = received_by(board_);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].part_names, (std::vector<std::string>{"snapshot_json", "file"}));
  EXPECT_EQ(uploads[0].file_name, "sunset.png");
  EXPECT_EQ(uploads[0].file_sha256, file_sha256(picture_path_));
  // The stored form: compact, the nine keys in their own order.
  const std::vector<std::string> order{"library_id", "directory_id",    "image_id", "content_sha256", "caption",
                                       "alt_text",   "content_warning", "tags",     "rating"};
  // ordered_json keeps insertion order. A plain json sorts its keys, which would put alt_text
  // first, and the text comparison with the uploaded snapshot would fail.
  nlohmann::ordered_json in_order;
  for (const auto& key : order) in_order[key] = publication["snapshot"].at(key);
  EXPECT_EQ(uploads[0].snapshot_json, in_order.dump());
  EXPECT_EQ(header_of(uploads[0], "idempotency-key"), key);
  EXPECT_EQ(header_of(uploads[0], "authorization"), "Bearer board-secret");
  EXPECT_EQ(header_of(uploads[0], "x-api-key"), std::nullopt);
  // rfind with position 0 tests for a prefix; the boundary after it is free to vary between
  // uploads.
  EXPECT_EQ(header_of(uploads[0], "content-type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);

  const StoredTarget row = stored(target);
  EXPECT_EQ(row.state, "pending_moderation");
  EXPECT_EQ(row.attempt_count, 1);
  EXPECT_EQ(row.remote_post_id, "77");
  EXPECT_EQ(row.remote_url, board_.base_url() + "/images/77");
  // The receipt is stored as compact text with its keys sorted, which is what dump() of a plain
  // json gives.
  EXPECT_EQ(row.receipt_json, pending_answer(board_).dump());
  EXPECT_EQ(row.error_json, std::nullopt);

  const auto listed = server_.request("GET", "/api/online/publications");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json entry = listed.json()["publications"].at(0)["target"];
  EXPECT_EQ(entry["attempt_count"], 1);
  EXPECT_EQ(entry["remote_post_id"], "77");
  EXPECT_EQ(entry["remote_url"], board_.base_url() + "/images/77");

  // The target now waits for moderation, so it no longer counts as queued: the request is refused
  // and the board sees no second upload.
  const auto again = deliver(pub);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"detail":"No queued TarvoBooru deliveries were available"})");
  EXPECT_EQ(received_by(board_).size(), 1u);

  // Set back by hand, it goes out again under the same key.
  const std::string patch_path = "/api/online/publications/" + pub + "/targets/" + target;
  const auto refused = server_.request("PATCH", patch_path, JSON_BODY, R"({"state":"Rejected"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"detail":"Invalid publication state"})");
  const auto queued = server_.request("PATCH", patch_path, JSON_BODY, R"({"state":"queued"})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.json(), (json{{"state", "queued"}, {"target_id", target}}));
  const auto repeated = deliver(pub);
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  const auto both = received_by(board_);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(header_of(both[1], "idempotency-key"), key);
  // Setting the state by hand does not reset the count, so the second delivery makes it 2.
  EXPECT_EQ(stored(target).attempt_count, 2);
}

TEST_F(OnlineDelivery, EachKindOfAnswerIsRecordedAsItCame) {
  const std::string source = tarvo_source(board_);
  // A JSON text one byte longer than the answer cap.
  const std::string long_text = "\"" + std::string(8 * 1024 * 1024 - 1, 'a') + "\"";
  // An error_message selects the failure checks below; otherwise receipt is what must be answered
  // and stored, with null meaning that no usable JSON came back.
  struct Case {
    std::string name;
    json script;
    std::string state;
    json receipt;
    std::optional<std::string> remote_post_id;
    std::optional<std::string> error_message;
  };
  // A 2xx answer counts as success even when its body is empty, unreadable or too long; without a
  // state from the board the target becomes "submitted". The post id is recorded only from a
  // string, so the number 78 stays in the receipt while remote_post_id is NULL. For a 409 the
  // "published" in the body is ignored, and a redirect is a failure with its own status rather
  // than being followed.
  const std::vector<Case> cases{
      {"an empty 200", {{"status", 200}, {"body_text", ""}}, "submitted", nullptr, std::nullopt, std::nullopt},
      {"a number for the post id",
       {{"status", 201}, {"json", {{"remote_post_id", 78}, {"state", "published"}}}},
       "published",
       {{"remote_post_id", 78}, {"state", "published"}},
       std::nullopt,
       std::nullopt},
      {"not JSON", {{"status", 202}, {"body_text", "<html>thanks</html>"}}, "submitted", nullptr, std::nullopt,
       std::nullopt},
      {"over the cap", {{"status", 200}, {"body_text", long_text}, {"content_type", "application/json"}},
       "submitted", nullptr, std::nullopt, std::nullopt},
      {"a conflict", {{"status", 409}, {"json", {{"state", "published"}}}}, "failed_retryable", nullptr,
       std::nullopt, "Bad request: Target returned HTTP 409"},
      {"a redirect", {{"redirect", "/elsewhere"}}, "failed_retryable", nullptr, std::nullopt,
       "Bad request: Target returned HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_.script(INTAKE, intake(c.script));
    // A new publication per case, so each target starts with no attempts and no leftovers from the
    // previous answer.
    const json publication = publish({source});
    const std::string pub = publication["publication_id"];
    const std::string target = publication["targets"][0]["target_id"];
    const auto answer = deliver(pub);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json entry = answer.json()["targets"].at(0);
    EXPECT_EQ(entry["state"], c.state);
    const StoredTarget row = stored(target);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.attempt_count, 1);
    EXPECT_EQ(row.remote_post_id, c.remote_post_id);
    EXPECT_EQ(row.remote_url, std::nullopt);
    if (c.error_message) {
      const json error{{"message", *c.error_message}, {"retryable", true}};
      EXPECT_EQ(entry["error"], error);
      EXPECT_FALSE(entry.contains("receipt"));
      EXPECT_EQ(row.error_json, error.dump());
      EXPECT_EQ(row.receipt_json, std::nullopt);
    } else {
      EXPECT_EQ(entry["receipt"], c.receipt);
      EXPECT_FALSE(entry.contains("error"));
      // For a null receipt this expects the text "null", which differs from the SQL NULL found
      // after a failure.
      EXPECT_EQ(row.receipt_json, c.receipt.dump());
      EXPECT_EQ(row.error_json, std::nullopt);
    }
  }
}

TEST_F(OnlineDelivery, AFailedAttemptKeepsWhatAnEarlierOneRecorded) {
  const std::string source = tarvo_source(board_);
  const json publication = publish({source});
  const std::string pub = publication["publication_id"];
  const std::string target = publication["targets"][0]["target_id"];
  ASSERT_EQ(deliver(pub).status, 200);
  // After a success the target is not deliverable, so it is put into failed_retryable by hand.
  // This also shows that a delivery picks up that state as well as queued.
  ASSERT_EQ(server_.request("PATCH", "/api/online/publications/" + pub + "/targets/" + target, JSON_BODY,
                            R"({"state":"failed_retryable"})")
                .status,
            200);
  board_.script(INTAKE, intake({{"status", 503}, {"body_text", "busy"}}));
  const auto answer = deliver(pub);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const StoredTarget row = stored(target);
  EXPECT_EQ(row.state, "failed_retryable");
  EXPECT_EQ(row.attempt_count, 2);
  // The 503 carried no post id or receipt; these are the first attempt's values. Clearing them on
  // failure would lose the link to a post the board already accepted.
  EXPECT_EQ(row.remote_post_id, "77");
  EXPECT_EQ(row.remote_url, board_.base_url() + "/images/77");
  EXPECT_EQ(row.receipt_json, pending_answer(board_).dump());
  EXPECT_EQ(row.error_json, R"({"message":"Bad request: Target returned HTTP 503","retryable":true})");
}

TEST_F(OnlineDelivery, AnUnreachableBoardIsRecordedAsADeliveryFailure) {
  const std::string source = tarvo_source(board_);
  const json publication = publish({source});
  // Stopped only now, because creating and probing the source needs the board to answer.
  board_.stop();
  const auto answer = deliver(publication["publication_id"]);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json entry = answer.json()["targets"].at(0);
  EXPECT_EQ(entry["state"], "failed_retryable");
  const std::string message = entry["error"].value("message", "");
  // The words after the prefix come from the connection failure and can vary, so the test asks
  // only that there are some.
  EXPECT_EQ(message.rfind("Service unavailable: Publication delivery failed: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Service unavailable: Publication delivery failed: ").size());
  EXPECT_EQ(entry["error"]["retryable"], true);
  EXPECT_EQ(stored(publication["targets"][0]["target_id"]).error_json, entry["error"].dump());
}

TEST_F(OnlineDelivery, ASourceWithoutACredentialIsNeverContacted) {
  const std::string source = tarvo_source(board_);
  const json publication = publish({source});
  // Touches all connections, but this test has just one. It comes after publishing, so the missing
  // credential is met by the delivery, not by the creation.
  exec_online("UPDATE remote_connections SET credential_ref=NULL");
  const auto answer = deliver(publication["publication_id"]);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json entry = answer.json()["targets"].at(0);
  // A missing credential is a failure of the target, so the request still answers 200 and the
  // message is recorded as retryable.
  EXPECT_EQ(entry["error"], (json{{"message", "Bad request: Publication target has no credential"}, {"retryable", true}}));
  EXPECT_EQ(entry["state"], "failed_retryable");
  EXPECT_TRUE(received_by(board_).empty());
}

TEST_F(OnlineDelivery, BothKindsOfCredentialAreSent) {
  struct Case {
    std::string auth_kind;
    std::string header;
    std::string absent;
    std::string value;
  };
  // Each secret must appear in its own header, with "Bearer " in front for the first kind and bare
  // for the second, and the other header must be absent.
  const std::vector<Case> cases{{"bearer", "authorization", "x-api-key", "Bearer tok-1"},
                                {"api_key_header", "x-api-key", "authorization", "tok-2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_kind);
    // A board per case keeps the logs apart, so the single upload found belongs to this
    // credential.
    test::FakeBoard board;
    script_board(board);
    const std::string secret = c.auth_kind == "bearer" ? "tok-1" : "tok-2";
    const std::string source = tarvo_source(board, c.auth_kind, secret);
    const json publication = publish({source});
    ASSERT_EQ(deliver(publication["publication_id"]).status, 200);
    const auto uploads = received_by(board);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(header_of(uploads[0], c.header), c.value);
    EXPECT_EQ(header_of(uploads[0], c.absent), std::nullopt);
  }
}

TEST_F(OnlineDelivery, OneTargetFailingDoesNotStopTheNext) {
  test::FakeBoard refusing;
  script_board(refusing);
  const std::string failing = tarvo_source(refusing);
  const std::string working = tarvo_source(board_);
  // Changed after the probe, which the earlier script had to satisfy.
  refusing.script(INTAKE, intake({{"status", 409}, {"body_text", "{}"}}));
  const json publication = publish({failing, working});
  const auto answer = deliver(publication["publication_id"]);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json entries = answer.json()["targets"];
  ASSERT_EQ(entries.size(), 2u);
  // The test does not rely on the order of the entries. Two entries plus a set holding both source
  // ids prove that each target was reported exactly once.
  std::set<std::string> seen;
  for (const json& entry : entries) {
    seen.insert(entry["source_id"].get<std::string>());
    if (entry["source_id"] == failing) {
      EXPECT_EQ(entry["state"], "failed_retryable");
      EXPECT_EQ(entry["error"]["message"], "Bad request: Target returned HTTP 409");
    } else {
      EXPECT_EQ(entry["state"], "pending_moderation");
      EXPECT_EQ(entry["receipt"], pending_answer(board_));
    }
    EXPECT_EQ(stored(entry["target_id"]).attempt_count, 1);
  }
  EXPECT_EQ(seen, (std::set<std::string>{failing, working}));
  EXPECT_EQ(received_by(refusing).size(), 1u);
  EXPECT_EQ(received_by(board_).size(), 1u);
}

TEST_F(OnlineDelivery, ABaseUrlEndingInASlashGetsNoDoubleSlash) {
  const std::string source = tarvo_source(board_);
  const json publication = publish({source});
  // Two slashes are added, so the whole run must be dropped: removing just one would leave
  // "//api/client/v1/publications" as the request path.
  exec_online("UPDATE remote_sources SET normalized_base_url=normalized_base_url||'//' WHERE source_id='" + source +
              "'");
  ASSERT_EQ(deliver(publication["publication_id"]).status, 200);
  const auto uploads = received_by(board_);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, INTAKE);
}

TEST_F(OnlineDelivery, AFileNameThatIsNotUtf8IsSentAsPublicationBin) {
  // 0xE9 begins a three-byte UTF-8 sequence, but the next byte is a full stop, so the name is not
  // valid UTF-8. The digest check below shows that the replacement concerns the name alone and the
  // bytes still come from this file.
  const fs::path odd = media_ / "photos" / "caf\xe9.png";
  const std::int64_t image = picture(folder_, odd, 70);
  const std::string source = tarvo_source(board_);
  const json publication = publish({source}, image);
  ASSERT_EQ(deliver(publication["publication_id"]).status, 200);
  const auto uploads = received_by(board_);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].file_name, "publication.bin");
  EXPECT_EQ(uploads[0].file_sha256, file_sha256(odd));
}

// --- refused before any board is contacted ---------------------------------------

TEST_F(OnlineDelivery, PreparationFailuresEndTheRequestAndWriteNothing) {
  const std::string source = tarvo_source(board_);
  // arrange runs inside the loop, not while the table is built, since the cases change the shared
  // database and must take effect one at a time.
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // gives the publication id to deliver
    int status;
    std::string detail;
  };
  auto fresh = [&](std::int64_t image) { return publish({source}, image)["publication_id"].get<std::string>(); };
  // Creates a valid publication through the API and then overwrites its stored snapshot, which
  // gives the delivery a text that the API itself did not write.
  auto with_snapshot = [&](const std::string& snapshot) {
    const std::string pub = fresh(image_id_);
    auto db = online::open_online_db(server_.data_dir());
    SQLite::Statement update(*db, "UPDATE publication_intents SET snapshot_json=?1 WHERE publication_id=?2");
    update.bind(1, snapshot);
    update.bind(2, pub);
    update.exec();
    return pub;
  };
  // Publishes once to obtain a complete snapshot and changes one thing in it; with_snapshot then
  // makes a second publication to hold the result. The id returned is the second one's, and the
  // first is left undelivered.
  auto stored_snapshot = [&](const std::function<void(json&)>& change) {
    json snapshot = publish({source})["snapshot"];
    change(snapshot);
    return with_snapshot(snapshot.dump());
  };
  // Starts away from SetUp's 40 and rises with each picture, so their contents differ.
  int shade = 100;
  // Cases that damage a file or its record use a picture of their own; sunset.png has to stay
  // intact for the cases after them.
  auto own_picture = [&](const std::string& name) {
    const fs::path path = media_ / "photos" / name;
    return std::make_pair(path, picture(folder_, path, shade++));
  };
  // The order of the last three cases matters: they share one source, and each first undoes the
  // change the case before it made. A new case placed after them would find all targets' source
  // enabled and of the right family again.
  const std::vector<Case> cases{
      {"no such publication", [] { return std::string("00000000-0000-4000-8000-000000000000"); }, 404,
       "Publication not found"},
      {"a snapshot that is not JSON", [&] { return with_snapshot("{\"library_id\""); }, 500,
       "Publication snapshot is corrupt"},
      {"a snapshot with text after it",
       [&] { return with_snapshot(publish({source})["snapshot"].dump() + " x"); }, 500,
       "Publication snapshot is corrupt"},
      {"a snapshot without tags", [&] { return stored_snapshot([](json& s) { s.erase("tags"); }); }, 500,
       "Publication snapshot is corrupt"},
      {"a directory without a database", [&] { return stored_snapshot([](json& s) { s["directory_id"] = 9999; }); },
       400, "Publication directory is unavailable: Directory database does not exist for directory 9999"},
      {"no existing file record",
       [&] {
         // The file is still on disk; only its record says otherwise. The next case is the
         // reverse, and both give the same message.
         const auto [path, image] = own_picture("gone-record.png");
         const std::string pub = fresh(image);
         exec_folder(folder_, "UPDATE image_files SET file_exists=0 WHERE image_id=" + std::to_string(image));
         return pub;
       },
       400, "Publication media is unavailable"},
      {"a file gone from disk",
       [&] {
         const auto [path, image] = own_picture("gone-file.png");
         const std::string pub = fresh(image);
         fs::remove(path);
         return pub;
       },
       400, "Publication media is unavailable"},
      {"no digest in the snapshot",
       [&] { return stored_snapshot([](json& s) { s["content_sha256"] = nullptr; }); }, 400, CHANGED},
      {"a file changed after creation",
       [&] {
         const auto [path, image] = own_picture("changed.png");
         const std::string pub = fresh(image);
         // Ten bytes after the picture's end leave the image itself unchanged but alter the file's
         // digest, which is what the snapshot is held to.
         append_bytes(path, 10, 'z');
         return pub;
       },
       400, CHANGED},
      {"a source no longer enabled",
       [&] {
         // Published first, while the source is still enabled, so it is the delivery that finds
         // the source switched off.
         const std::string pub = fresh(image_id_);
         exec_online("UPDATE remote_sources SET enabled=0");
         return pub;
       },
       400, "No queued TarvoBooru deliveries were available"},
      {"a source of another family",
       [&] {
         exec_online("UPDATE remote_sources SET enabled=1");
         const std::string pub = fresh(image_id_);
         exec_online("UPDATE remote_sources SET provider_family='danbooru'");
         return pub;
       },
       400, "No queued TarvoBooru deliveries were available"},
      {"every target published",
       [&] {
         exec_online("UPDATE remote_sources SET provider_family='tarvobooru'");
         const std::string pub = fresh(image_id_);
         exec_online("UPDATE publication_targets SET state='published' WHERE publication_id='" + pub + "'");
         return pub;
       },
       400, "No queued TarvoBooru deliveries were available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pub = c.arrange();
    const auto answer = deliver(pub);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
    auto db = online::open_online_db(server_.data_dir());
    // A count gives one row even when nothing matches, so the unknown publication passes through
    // the same check with 0.
    SQLite::Statement touched(*db, "SELECT COUNT(*) FROM publication_targets WHERE publication_id=?1 AND attempt_count>0");
    touched.bind(1, pub);
    ASSERT_TRUE(touched.executeStep());
    EXPECT_EQ(touched.getColumn(0).getInt64(), 0);
  }
  // Covers all cases together: not one of them got as far as an upload.
  EXPECT_TRUE(received_by(board_).empty());
}

TEST_F(OnlineDelivery, RefusalsOfOneTargetAreRecordedWithTheirTexts) {
  const std::string source = tarvo_source(board_);
  // The port is known only once the server is running, so the case's URL is put together here.
  const std::string own_port = std::to_string(server_.state().port.load());
  struct Case {
    std::string name;
    std::string base_url;
    std::string message;
  };
  // The first URL lacks its closing bracket and cannot be parsed. The second parses, and is
  // refused because of where it leads, although the source allows the local network.
  const std::vector<Case> cases{
      {"an endpoint that does not parse", "http://[::1", "Bad request: Publication endpoint is invalid"},
      {"the program's own port", "http://127.0.0.1:" + own_port,
       "Forbidden: Remote sources cannot reach this program's own services"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the working address back before publishing, because the previous round left a bad one;
    // the bad address of this case is set only after the publication exists.
    exec_online("UPDATE remote_sources SET normalized_base_url='" + board_.base_url() + "'");
    const json publication = publish({source});
    exec_online("UPDATE remote_sources SET normalized_base_url='" + c.base_url + "'");
    const auto answer = deliver(publication["publication_id"]);
    // Unlike the preparation failures, a bad address concerns one target, so the request succeeds
    // and the refusal is recorded on that target.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json error{{"message", c.message}, {"retryable", true}};
    EXPECT_EQ(answer.json()["targets"].at(0)["error"], error);
    EXPECT_EQ(stored(publication["targets"][0]["target_id"]).error_json, error.dump());
  }
  EXPECT_TRUE(received_by(board_).empty());
}

// Opens and closes of one file, as inotify reports them.
class FileOpens {
 public:
  explicit FileOpens(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // IN_CLOSE covers closes after reading as well as after writing, so a plain read of the file
    // shows up as an open followed by a close.
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
      throw std::runtime_error("inotify is not available");
  }
  ~FileOpens() { ::close(fd_); }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // Waits for the next event; whether it is an open. Nothing at the deadline.
  std::optional<bool> next(std::chrono::milliseconds within) {
    // One read can return several events, so the extra ones are queued and given out in order by
    // later calls without waiting.
    if (pending_.empty()) {
      pollfd ready{fd_, POLLIN, 0};
      // A timeout and a poll error both end as nullopt, which the caller reports as the file not
      // having been read.
      if (::poll(&ready, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
      // Aligned because the bytes are read back through a pointer to inotify_event.
      alignas(inotify_event) char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        pending_.push_back((event->mask & IN_OPEN) != 0);
        // Records vary in length: the fixed part plus len bytes of name. A failed read gives -1,
        // so the loop does not start and the queue stays empty.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (pending_.empty()) return std::nullopt;
    }
    const bool open = pending_.front();
    pending_.erase(pending_.begin());
    return open;
  }

 private:
  int fd_;
  std::vector<bool> pending_;
};

TEST_F(OnlineDelivery, AFileChangedWhileItGoesOutFailsThatTargetOnly) {
  const fs::path big = media_ / "photos" / "changing.png";
  const std::int64_t image = picture(folder_, big, 130);
  // At the 8 MiB per second set below, 32 MiB takes the board about four seconds to read, which
  // leaves time to change the file's end. The bytes are appended before publishing, so the
  // snapshot's digest includes them.
  constexpr std::uint64_t EXTRA = 32ull * 1024 * 1024;
  append_bytes(big, EXTRA, 'r');
  const std::string source = tarvo_source(board_);
  const json publication = publish({source}, image);
  // Slow enough that the upload is still far from the file's end when it changes.
  board_.script(INTAKE, intake({{"status", 201}, {"json", pending_answer(board_)}, {"read_bytes_per_s", 8 << 20}}));

  // The watch starts after publishing, so reads made while the snapshot was created are not
  // counted, and before the delivery, so its first open is not missed.
  FileOpens opens(big);
  // Runs on another thread because the file must be changed while the request is still in
  // progress. Should an ASSERT below leave the test early, the future's destructor waits for the
  // delivery to finish.
  auto answer = std::async(std::launch::async, [&] { return deliver(publication["publication_id"]); });
  // The digest's reading opens and closes it; the upload opens it again.
  const std::vector<bool> expected{true, false, true};
  for (bool open : expected) {
    const auto event = opens.next(30s);
    ASSERT_TRUE(event.has_value()) << "the file was not read as expected";
    ASSERT_EQ(*event, open);
  }
  {
    // Opening for both reading and writing keeps the contents. The last 1 MiB is overwritten in
    // place, so the file's size stays the same and only its bytes can reveal the change. The inner
    // block closes the stream, which flushes the new bytes before the answer is awaited.
    std::fstream file(big, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(-static_cast<std::streamoff>(1 << 20), std::ios::end);
    const std::string other(1 << 20, 's');
    file.write(other.data(), static_cast<std::streamsize>(other.size()));
  }

  const auto delivered = answer.get();
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  const json entry = delivered.json()["targets"].at(0);
  EXPECT_EQ(entry["state"], "failed_retryable");
  EXPECT_EQ(entry["error"], (json{{"message", std::string("Bad request: ") + CHANGED}, {"retryable", true}}));
  // Waits for the board's record, since the server's answer may arrive before the board has
  // finished noting the broken upload. Being incomplete there means the board never had a whole
  // request to accept.
  const auto uploads = board_.wait_for_uploads(1);
  EXPECT_EQ(uploads[0]["complete"], false) << uploads[0].dump();
}

// --- large files -------------------------------------------------------------------

TEST_F(OnlineDelivery, ALargeFileGoesToTwoBoardsWithoutBeingHeldInMemory) {
  const fs::path big = media_ / "photos" / "big.png";
  const std::int64_t image = picture(folder_, big, 120);
  // Added after the import, so the digest in the snapshot must come from the file as it stands at
  // publishing; the comparison with file_sha256 below confirms that.
  append_bytes(big, 200ull * 1000 * 1000, 'q');
  const std::string digest = file_sha256(big);
  test::FakeBoard second;
  script_board(second);
  const std::vector<std::string> sources{tarvo_source(board_), tarvo_source(second)};
  const json publication = publish(sources, image);
  ASSERT_EQ(publication["snapshot"]["content_sha256"], digest);

  // Reset right before the delivery, so that memory used by decoding, hashing and setup does not
  // hide or inflate the growth being measured.
  reset_peak();
  const long before = peak_kib();
  const auto answer = deliver(publication["publication_id"]);
  const long after = peak_kib();
  ASSERT_EQ(answer.status, 200) << answer.body;
  for (const json& entry : answer.json()["targets"]) EXPECT_EQ(entry["state"], "pending_moderation") << entry;
  for (const test::FakeBoard* board : {&board_, &second}) {
    const auto uploads = received_by(*board);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].file_sha256, digest);
  }
  // The limit is 65536 KiB, or 64 MiB, while the file is over 190 MiB: holding even one full copy
  // would exceed it. The server runs in this process, so its buffers are part of the figure.
  EXPECT_LT(after - before, 64 * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
}

// --- hidden folders --------------------------------------------------------------------

std::string lan_token(test::TestServer& server) {
  // The user row and the claims must agree on id, name and access level. OR IGNORE lets the helper
  // be called again on the same server without failing on the existing row.
  server.state().libraries.primary()->pool().get()->exec(
      "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
      "VALUES (41, 'user41', 'x', 'local_network', 1)");
  server::middleware::access_control::Claims claims{
      41, "user41", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
  // Signed with the running server's own secret, so it is accepted like a token the server issued;
  // the expiry is one hour ahead.
  return server::middleware::access_control::encode_claims(claims, server.state().jwt_secret);
}

class OnlineDeliveryHidden : public OnlineDelivery {
 protected:
  // Connections from OTHER_DEVICE are seen by the server as coming from a local-network address,
  // while the ordinary requests of the fixture keep their loopback origin.
  OnlineDeliveryHidden() : OnlineDelivery(test::TestServer::Options{.peer_addresses = {{OTHER_DEVICE, "192.168.1.50"}}}) {}
};

TEST_F(OnlineDeliveryHidden, AFolderHiddenFromTheCallerIsAnsweredAsNoPublication) {
  const std::string source = tarvo_source(board_);
  // Both publications are made while the folders are still visible; hiding comes afterwards, so
  // what is tested is the delivery's own check.
  const std::string hidden_pub = publish({source})["publication_id"];
  const std::int64_t open_folder = add_folder("shared");
  const std::int64_t open_image = picture(open_folder, media_ / "shared" / "open.png", 50);
  const std::string open_pub = publish({source}, open_image, open_folder)["publication_id"];
  // Two separate flags are cleared: lan_visible governs callers from other devices, family_safe
  // governs callers while family mode is locked. The test meets them one after the other.
  exec_library("UPDATE watch_directories SET lan_visible=0, family_safe=0 WHERE id=" + std::to_string(folder_));
  exec_library("UPDATE watch_directories SET lan_visible=1, family_safe=1 WHERE id=" + std::to_string(open_folder));

  const test::Headers writer{{"Authorization", "Bearer " + lan_token(server_)}};
  auto from_other_device = [&](const std::string& pub) {
    return server_.connect_from(OTHER_DEVICE).request("POST", "/api/online/publications/" + pub + "/deliver", writer);
  };
  const auto refused = from_other_device(hidden_pub);
  EXPECT_EQ(refused.status, 404) << refused.body;
  // The same status and text as for an id that does not exist, so the answer does not tell the
  // caller that a hidden publication is there.
  EXPECT_EQ(refused.body, R"({"detail":"Publication not found"})");

  // From here the local caller, who could otherwise deliver it, is held to family_safe.
  server_.state().family_mode_locked = true;
  const auto locked = deliver(hidden_pub);
  EXPECT_EQ(locked.status, 404) << locked.body;
  EXPECT_EQ(locked.body, R"({"detail":"Publication not found"})");
  EXPECT_TRUE(received_by(board_).empty());

  // A folder the caller may see is delivered as usual.
  const auto delivered = deliver(open_pub);
  EXPECT_EQ(delivered.status, 200) << delivered.body;
  // With the lock lifted the other device is still refused, which shows that lan_visible is
  // applied without regard to family mode.
  server_.state().family_mode_locked = false;
  const auto from_lan = from_other_device(hidden_pub);
  EXPECT_EQ(from_lan.status, 404) << from_lan.body;
  // The single upload is that of the shared folder's publication; the three refused deliveries
  // left no trace at the board.
  EXPECT_EQ(received_by(board_).size(), 1u);
}
