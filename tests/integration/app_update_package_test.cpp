// The companion app's package: where it is looked for, what the check
// answers, and the download streamed from the file.
#include "app/router_table.h"
#include "app/state.h"
#include "services/importer/image_codec.h"
#include "services/network/app_update.h"
#include "support/curl.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A data directory with a parent of the test's own: the package folder
// `updates` sits beside it, where no other test looks.
struct Layout {
  // Declared first because the paths below are built from it. It is also destroyed last.
  TempDir root;
  fs::path data = root / "data";
  fs::path updates = root / "updates";
  fs::path program = root / "bin";
  Layout() {
    fs::create_directories(data);
    fs::create_directories(updates);
    fs::create_directories(program);
  }
};

enum class Kind { File, Fifo, Folder, Link };

// An entry that names only folder and name is a plain file, as in {"bin", "Hollowmere.apk"}.
struct Placed {
  const char* folder;  // "updates" or "bin"
  const char* name;
  Kind kind = Kind::File;
};

// Needs the folders Layout creates. A folder name other than "updates" means the program's folder.
void place(const Layout& layout, const Placed& placed) {
  const auto folder = std::string(placed.folder) == "updates" ? layout.updates : layout.program;
  const auto path = folder / placed.name;
  switch (placed.kind) {
    case Kind::File:
      write_file(path, "package");
      break;
    case Kind::Fifo:
      // A FIFO exists under the name but is no regular file, and opening it for reading would wait
      // for a writer.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::Folder:
      fs::create_directories(path);
      break;
    case Kind::Link:
      // The target lies in the root, outside both searched folders, so it can be found only
      // through the link.
      write_file(layout.root / "elsewhere.apk", "package");
      fs::create_symlink(layout.root / "elsewhere.apk", path);
      break;
  }
}

TEST(AppUpdatePackage, FindApkSearchOrder) {
  struct Case {
    const char* name;
    std::vector<Placed> placed;
    const char* expected_folder;  // where the answer lies
    const char* expected_name;
    bool is_package;
  };
  // The folder outranks the name: QuillMarsh.apk in updates beats Hollowmere.apk beside the
  // program. An entry that is no regular file is passed over, and when nothing fits the answer is
  // still the first choice, updates/Hollowmere.apk, whether or not it exists.
  const Case cases[] = {
      {"nothing anywhere", {}, "updates", "Hollowmere.apk", false},
      {"Hollowmere.apk in updates", {{"updates", "Hollowmere.apk"}}, "updates", "Hollowmere.apk", true},
      {"QuillMarsh.apk in updates", {{"updates", "QuillMarsh.apk"}}, "updates", "QuillMarsh.apk", true},
      {"both names in updates", {{"updates", "QuillMarsh.apk"}, {"updates", "Hollowmere.apk"}}, "updates",
       "Hollowmere.apk", true},
      {"Hollowmere.apk beside the program only", {{"bin", "Hollowmere.apk"}}, "bin", "Hollowmere.apk", true},
      {"QuillMarsh.apk beside the program only", {{"bin", "QuillMarsh.apk"}}, "bin", "QuillMarsh.apk", true},
      {"Hollowmere.apk beside the program against QuillMarsh.apk in updates",
       {{"bin", "Hollowmere.apk"}, {"updates", "QuillMarsh.apk"}}, "updates", "QuillMarsh.apk", true},
      {"a FIFO under the first name", {{"updates", "Hollowmere.apk", Kind::Fifo}}, "updates", "Hollowmere.apk", false},
      {"a FIFO before a file", {{"updates", "Hollowmere.apk", Kind::Fifo}, {"updates", "QuillMarsh.apk"}}, "updates",
       "QuillMarsh.apk", true},
      {"a directory under the first name", {{"updates", "Hollowmere.apk", Kind::Folder}}, "updates", "Hollowmere.apk",
       false},
      {"a directory before a file beside the program",
       {{"updates", "Hollowmere.apk", Kind::Folder}, {"bin", "QuillMarsh.apk"}}, "bin", "QuillMarsh.apk", true},
      {"a link to a file", {{"updates", "QuillMarsh.apk", Kind::Link}}, "updates", "QuillMarsh.apk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layout for each case, so that nothing placed earlier can be found.
    Layout layout;
    for (const auto& placed : c.placed) place(layout, placed);
    const auto found = services::network::find_apk(layout.data, layout.program);
    ASSERT_TRUE(found.has_value());
    const auto folder = std::string(c.expected_folder) == "updates" ? layout.updates : layout.program;
    // For the link case this expects the path of the link itself, not of its target.
    EXPECT_EQ(*found, folder / c.expected_name);
    // is_regular_file follows links, so the linked package counts as a file. It is false for the
    // fallback path, where nothing, a FIFO or a directory lies.
    EXPECT_EQ(fs::is_regular_file(*found), c.is_package);
  }
  // Without the program's folder only updates is searched.
  Layout layout;
  place(layout, {"bin", "Hollowmere.apk"});
  // The package beside the program is not considered, so the answer is the fallback path, though
  // no file is there.
  EXPECT_EQ(services::network::find_apk(layout.data, std::nullopt), layout.updates / "Hollowmere.apk");
  // A data directory without a parent folder has no package.
  EXPECT_FALSE(services::network::find_apk("/", layout.program).has_value());
}

// The program's state and router over a data directory of the test's choice.
class PackageServer {
 public:
  // The order matters. The state starts with port 0 because the real port is known only once the
  // ServiceServer exists, and it is filled in before the router is built from the state. The
  // running flag is set last, when the service is in place.
  explicit PackageServer(const fs::path& data) {
    services::importer::ensure_image_codec();
    state_ = app::AppState::create(data, 0);
    server_ = std::make_unique<ServiceServer>();
    state_->port = server_->port();
    server_->serve(app::build_service(state_, std::nullopt), trusting_test_peers({}));
    state_->server_running.store(true);
  }
  // The server goes before this object's reference to the state its service was built from.
  ~PackageServer() {
    server_.reset();
    state_.reset();
  }
  std::uint16_t port() const { return server_->port(); }
  // Without a peer the request goes out as the default test client, which these tests expect to be
  // let in without a token. Naming a peer makes it appear to come from that address.
  HttpResponse get(const std::string& target, std::optional<std::string> peer = std::nullopt) const {
    return server_->request("GET", target, {}, {}, std::move(peer));
  }

 private:
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<ServiceServer> server_;
};

// Gives 64 lowercase digits, the high half of each byte first: for 0x3f, 63 >> 4 is 3 and 63 & 15
// is 15, which yields "3f".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 15]);
  }
  return out;
}

TEST(AppUpdatePackage, CheckAndDownloadOfAPlacedPackage) {
  Layout layout;
  std::string package(100 * 1024, '\0');
  // The bytes run 7, 38, 69 and so on and repeat after 251. As 251 is odd, the pattern does not
  // line up with blocks of a power of two, so a lost or swapped block changes the hash.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 31 + 7) % 251);
  write_file(layout.updates / "QuillMarsh.apk", package);
  PackageServer server(layout.data);

  const auto check = server.get("/api/app-update/check?current_version=2.1.0");
  ASSERT_EQ(check.status, 200) << check.body;
  // Compared as text, which also fixes the order of the members. The version asked about equals
  // the offered one, so there is a package but no update.
  EXPECT_EQ(check.body, R"({"apk_available":true,"update_available":false,"version":"2.1.0"})");

  // Set up after the check and before the download, whose log line is looked for below.
  LogCapture log;
  const auto download = server.get("/api/app-update/download");
  ASSERT_EQ(download.status, 200) << download.body;
  // The log names the file found on disk, while the Content-Disposition below offers
  // Hollowmere.apk whatever that file is called.
  EXPECT_TRUE(log.contains("[AppUpdate] Serving " + (layout.updates / "QuillMarsh.apk").string() + " (102400 bytes)"));
  // The header lookup returns a pointer that is null when the header is absent, so it is checked
  // before it is dereferenced.
  ASSERT_NE(download.header("Content-Type"), nullptr);
  EXPECT_EQ(*download.header("Content-Type"), "application/vnd.android.package-archive");
  ASSERT_NE(download.header("Content-Length"), nullptr);
  EXPECT_EQ(*download.header("Content-Length"), "102400");
  ASSERT_NE(download.header("Content-Disposition"), nullptr);
  EXPECT_EQ(*download.header("Content-Disposition"), R"(attachment; filename="Hollowmere.apk")");
  EXPECT_EQ(download.body.size(), package.size());
  // Comparing hashes keeps a failure message to two short strings instead of two bodies of 100
  // KiB.
  EXPECT_EQ(sha256_hex(download.body), sha256_hex(package));

  // Other devices need a token.
  EXPECT_EQ(server.get("/api/app-update/check", "203.0.113.9").status, 401);
  EXPECT_EQ(server.get("/api/app-update/download", "192.168.1.50").status, 401);
}

TEST(AppUpdatePackage, CheckAnswers) {
  Layout layout;
  write_file(layout.updates / "Hollowmere.apk", "package");
  PackageServer server(layout.data);
  struct Case {
    const char* query;
    bool apk_available;
    bool update_available;
  };
  // The version is compared as exact text: a missing one, "v2.1.0" and "2.1.0" with a trailing
  // space all count as an update. The platform is case-sensitive, so "Android" gets no package,
  // and it has no effect on update_available. Leaving it out counts as android, and unknown
  // parameters are ignored.
  const Case cases[] = {
      {"", true, true},
      {"?current_version=2.1.0", true, false},
      {"?current_version=2.2.0", true, true},
      {"?current_version=v2.1.0", true, true},
      {"?current_version=2.1.0%20", true, true},
      {"?current_version=2.1.0&platform=android", true, false},
      {"?platform=Android", false, true},
      {"?platform=ios&current_version=2.1.0", false, false},
      {"?other=1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = server.get(std::string("/api/app-update/check") + c.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(),
              (json{{"apk_available", c.apk_available}, {"update_available", c.update_available}, {"version", "2.1.0"}}));
  }
  // A repeated parameter is refused instead of one of the values being picked. The refusal is
  // plain text that names the parameter.
  const auto twice = server.get("/api/app-update/check?platform=a&platform=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("platform"), std::string::npos) << twice.body;
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;
}

TEST(AppUpdatePackage, OnlyARegularFileIsServed) {
  struct Case {
    const char* name;
    std::optional<Kind> kind;
  };
  const Case cases[] = {{"no package", std::nullopt}, {"a FIFO", Kind::Fifo}, {"a directory", Kind::Folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    // Without a kind the updates folder stays empty.
    if (c.kind) place(layout, {"updates", "Hollowmere.apk", *c.kind});
    PackageServer server(layout.data);
    const auto download = server.get("/api/app-update/download");
    // The same 404 for all three cases. For the FIFO it also shows that the request does not sit
    // waiting for a writer.
    EXPECT_EQ(download.status, 404);
    EXPECT_EQ(download.body, R"({"detail":"APK file not found"})");
    EXPECT_EQ(server.get("/api/app-update/check").json()["apk_available"], false);
  }
}

// The process's peak resident size in KiB, and its reset.
long peak_resident_kib() {
  // VmHWM is the highest resident size since the start or the last reset. The number begins after
  // the six characters of the label; stol skips the blanks before it and stops at the unit. The
  // result is -1 when the line is not there.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
// Writing 5 to clear_refs makes Linux set the peak back to the current resident size. The
// temporary stream is flushed and closed at the end of the statement, so the reset has been
// requested when the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(AppUpdatePackage, LargePackageStreamsInBoundedMemory) {
  Layout layout;
  constexpr std::size_t SIZE = 64 * 1024 * 1024;
  {
    // Written a piece at a time: the test itself must not hold it whole.
    std::ofstream out(layout.updates / "Hollowmere.apk", std::ios::binary);
    std::string piece(1024 * 1024, 'q');
    // 64 pieces of 1 MiB. The enclosing block closes the file before the server starts, so the
    // package is complete on disk.
    for (std::size_t written = 0; written < SIZE; written += piece.size()) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  PackageServer server(layout.data);
  // Warm up the server's threads and buffers before measuring.
  ASSERT_EQ(server.get("/api/app-update/check").status, 200);
  // Without the reset, a higher peak from earlier in the process would hide what the download
  // adds.
  reset_peak();
  const long before = peak_resident_kib();
  // curl, another process, takes the body and throws it away.
  const auto run = run_curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                             "http://127.0.0.1:" + std::to_string(server.port()) + "/api/app-update/download"},
                            "120");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The status and the number of bytes curl received: "200 67108864".
  EXPECT_EQ(run.output, "200 " + std::to_string(SIZE));
  // Both readings are in KiB. Holding the whole package in memory would add about 65536, eight
  // times the 8192 allowed.
  const long added = peak_resident_kib() - before;
  EXPECT_LT(added, 8 * 1024) << "the download added " << added << " KiB";
}

}  // namespace
}  // namespace quillmarsh::test
