// read_create_drop_file through the dispatcher: what the page gets back for a
// recorded drop, and when the file on disk is no longer the one dropped.
#include "app/runtime.h"
#include "app/state.h"
#include "commands/dispatcher.h"
#include "commands/file_drops.h"

#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace quillmarsh;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_DROPPED = "Drop this file into the studio before reading it.";
constexpr std::string_view CHANGED = "The dropped file changed. Drop it again.";
constexpr std::string_view TOO_LARGE = "Drop one workflow JSON up to 4 MiB or an image up to 32 MiB.";

// Sends the command through the real dispatcher and its executor. The drops themselves are
// recorded by a free function that takes no registry, so the record outlives a single fixture, and
// each recording replaces the last.
struct DropReads : ::testing::Test {
  // The wait lets an answer come from a worker thread, and its 30 seconds leave room for the 32
  // MiB case. The checks are EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<test::RecordingResponder> read(const std::string& path, const std::string& window = "main") {
    auto responder = std::make_shared<test::RecordingResponder>();
    shell::Invocation invocation{"read_create_drop_file", {{"path", path}}, window, responder};
    EXPECT_TRUE(commands::dispatch_command(shell, std::move(invocation), runtime.executor()));
    EXPECT_TRUE(responder->wait(std::chrono::seconds(30)));
    return responder;
  }
  std::string error_of(const std::shared_ptr<test::RecordingResponder>& responder) {
    return responder->resolved() ? "" : responder->error();
  }
  // Stops the workers while the members still exist. Without it the shell, declared last, would be
  // destroyed before the runtime whose tasks may use it.
  void TearDown() override { runtime.stop(); }

  test::TempDir dir;
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;
};

void write_bytes(const fs::path& path, std::uint64_t size, char fill) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string block(1 << 20, fill);
  // Writes blocks of 1 MiB and a shorter last one: 33554433 bytes are 32 full blocks and then a
  // single byte.
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The answer text the page must receive for `size` bytes of `fill`.
std::string expected_text(const std::string& name, const std::string& mime, std::uint64_t size, char fill) {
  commands::DroppedFile file{name, mime, std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(fill))};
  return commands::dropped_file_json(file);
}

// Each case makes a file, records the drop, disturbs the file and only then reads. The differences
// are tried one at a time where possible: time, file identity, size, link target.
TEST_F(DropReads, TheFileMustStillBeTheOneDropped) {
  struct Case {
    std::string name;
    // Makes the dropped path (relative to the test's directory) and its file.
    std::function<void(const fs::path& dir)> make;
    // What happens between the drop and the read.
    std::function<void(const fs::path& dir, DropReads& test)> meanwhile;
    std::string window = "main";
    std::string error;  // "" for a successful read
    std::uint64_t size = 0;  // bytes answered on success
    std::string mime = "image/png";
  };
  const auto plain = [](const fs::path& dir) { test::write_file(dir / "a.png", "picture"); };
  const auto nothing = [](const fs::path&, DropReads&) {};
  const std::vector<Case> cases{
      {"untouched", plain, nothing, "main", "", 7},
      {"touched",
       plain,
       [](const fs::path& dir, DropReads&) {
         // Size, content and file stay as they were, so the moved modification time alone must
         // lead to the refusal.
         fs::last_write_time(dir / "a.png", fs::last_write_time(dir / "a.png") + std::chrono::seconds(3));
       },
       "main", std::string(CHANGED)},
      {"replaced by a file of the same size",
       plain,
       [](const fs::path& dir, DropReads&) {
         test::write_file(dir / "b.tmp", "PICTURE");
         // The replacement has seven bytes like the original and takes over its time, so size and
         // time cannot tell them apart. Both files exist at once before the rename, which gives
         // them different inodes.
         fs::last_write_time(dir / "b.tmp", fs::last_write_time(dir / "a.png"));
         fs::rename(dir / "b.tmp", dir / "a.png");
       },
       "main", std::string(CHANGED)},
      {"appended to",
       plain,
       [](const fs::path& dir, DropReads&) {
         std::ofstream(dir / "a.png", std::ios::app | std::ios::binary) << "!";
       },
       "main", std::string(CHANGED)},
      {"a link to another file",
       [](const fs::path& dir) {
         test::write_file(dir / "b.jpg", "jpeg bytes");
         // The type follows the dropped name, not the target: a.png pointing at b.jpg is answered
         // as image/png, with the target's ten bytes.
         fs::create_symlink(dir / "b.jpg", dir / "a.png");
       },
       nothing, "main", "", 10},
      {"a link turned to another file",
       [](const fs::path& dir) {
         test::write_file(dir / "b.jpg", "jpeg bytes");
         test::write_file(dir / "c.jpg", "other byte");
         fs::create_symlink(dir / "b.jpg", dir / "a.png");
       },
       [](const fs::path& dir, DropReads&) {
         fs::remove(dir / "a.png");
         // Both targets hold ten bytes, so the size does not give the change away.
         fs::create_symlink(dir / "c.jpg", dir / "a.png");
       },
       "main", std::string(CHANGED)},
      {"33554432 bytes", [](const fs::path& dir) { write_bytes(dir / "a.png", 33554432, '\x89'); }, nothing, "main",
       "", 33554432},
      {"33554433 bytes", [](const fs::path& dir) { write_bytes(dir / "a.png", 33554433, '\x89'); }, nothing, "main",
       std::string(TOO_LARGE)},
      {"read twice", plain,
       [](const fs::path& dir, DropReads& test) { EXPECT_TRUE(test.read((dir / "a.png").string())->resolved()); },
       "main", std::string(NOT_DROPPED)},
      {"from another window", plain, nothing, "studio", "File drops are available only in the main window."},
      {"never dropped", [](const fs::path&) {}, nothing, "main", std::string(NOT_DROPPED)},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = dir / c.name;
    fs::create_directories(root);
    c.make(root);
    const auto path = (root / "a.png").string();
    // Must come after make and before meanwhile, since the recorded state is what the read
    // compares with. In the last case there is no a.png, so nothing is recorded.
    commands::record_create_file_drops({path});
    c.meanwhile(root, *this);

    auto responder = read(path, c.window);
    ASSERT_EQ(error_of(responder), c.error);
    if (c.error.empty()) {
      // Straight from text, never built as a Json value.
      ASSERT_TRUE(responder->json_text());
      // Nonzero for the 32 MiB case alone. That size is the largest one accepted; one byte more is
      // refused in the next case.
      const char fill = c.size == 33554432 ? '\x89' : 0;
      if (fill) {
        // Compared as text, because parsing would build 33554432 number values. Each 0x89 prints
        // as 137 with a separator, about 134 million characters in all.
        EXPECT_EQ(*responder->json_text(), expected_text("a.png", c.mime, c.size, fill));
      } else {
        auto value = responder->value();
        EXPECT_EQ(value["name"], "a.png");
        EXPECT_EQ(value["mime"], c.mime);
        const auto target = fs::canonical(path);
        const auto content = test::read_file(target);
        EXPECT_EQ(value["bytes"], nlohmann::json(std::vector<std::uint8_t>(content.begin(), content.end())));
        // The table's size is checked too, so that the comparison does not rest only on a file
        // read back by the test.
        EXPECT_EQ(value["bytes"].size(), c.size);
      }
    }
    if (c.window != "main") {
      // Refused before the registry is asked: the record is still there.
      EXPECT_EQ(error_of(read(path)), "");
    }
    fs::remove_all(root);
  }
}

// The other tests manage no application state; here one is in place before the read, and the
// answer and the taking of the record must be the same.
TEST_F(DropReads, ReadOnTheBlockingPoolWhenTheProgramHasOne) {
  fs::create_directories(dir / "data");
  shell.state().manage(app::AppState::create(dir.path() / "data", 8790, 2));
  test::write_file(dir / "flow.json", R"({"a":1})");
  commands::record_create_file_drops({(dir / "flow.json").string()});
  auto responder = read((dir / "flow.json").string());
  ASSERT_EQ(error_of(responder), "");
  EXPECT_EQ(*responder->json_text(), R"({"name":"flow.json","mime":"application/json","bytes":[123,34,97,34,58,49,125]})");
  // The first read used up the record, although the file is still there and unchanged.
  EXPECT_EQ(error_of(read((dir / "flow.json").string())), NOT_DROPPED);
}

// The path is a JSON number here, so the command must answer with an argument error that names the
// value it got.
TEST_F(DropReads, ThePathArgumentIsRequiredText) {
  auto responder = std::make_shared<test::RecordingResponder>();
  shell::Invocation invocation{"read_create_drop_file", {{"path", 5}}, "main", responder};
  commands::dispatch_command(shell, std::move(invocation), runtime.executor());
  ASSERT_TRUE(responder->wait());
  EXPECT_EQ(responder->error(),
            "invalid args `path` for command `read_create_drop_file`: invalid type: integer `5`, expected a string");
}

}  // namespace
