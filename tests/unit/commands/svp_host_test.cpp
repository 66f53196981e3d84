// The video-host commands through the dispatcher, against a private
// host-state directory with real files.
#include "commands/dispatcher.h"
#include "commands/svp_host.h"

#include "app/runtime.h"
#include "services/svp/graph_snapshot.h"
#include "svp_manager_bridge/properties.h"
#include "svp_manager_bridge/snapshots.h"
#include "svp_manager_bridge/video_host.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

using namespace quillmarsh;
namespace bridge = quillmarsh::svp_manager_bridge;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both share a prefix of 20 bytes and add one letter, so they are 21 bytes long, the shortest form
// that the scenarios below show to be accepted.
const std::string HOST_A = "quillmarsh-svp-host-a";
const std::string HOST_B = "quillmarsh-svp-host-b";

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the special bits as well: a file with owner read and write and nothing else gives 0600.
std::string mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
  return text;
}

// Breaks a lock the way a failing holder would: the exception leaves the block while the guard is
// held, and the lock is released during unwinding. The exception ends here, so only the lock
// remembers it.
template <class T>
void poison(bridge::PoisonLock<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Leaves out resizeRevision on purpose. Once a host owns the resolution, an enabled update without
// it is refused, so tests that need it add the field themselves.
json playback(std::uint64_t epoch, std::uint64_t revision, const std::string& host = HOST_A, bool enabled = true) {
  return {{"enabled", enabled}, {"hostId", host}, {"hostEpoch", epoch}, {"hostRevision", revision}};
}

// Without bounds the key is absent rather than null. Bounds may be an object or an array of two
// numbers, since the command takes both forms.
json resolution(const std::string& host, std::uint64_t epoch, std::uint64_t revision, json bounds = nullptr) {
  json update{{"hostId", host}, {"hostEpoch", epoch}, {"hostRevision", revision}};
  if (!bounds.is_null()) update["bounds"] = std::move(bounds);
  return update;
}

// Gives the commands a host context whose files lie in a private directory, and keeps a pointer to
// the same context. Tests can therefore act through the dispatcher and then look at the locks,
// snapshots and files behind it.
struct SvpHostCommands : ::testing::Test {
  SvpHostCommands() {
    fs::create_directory(hosts);
    fs::permissions(hosts, fs::perms::owner_all);
    context->filter_file = hosts / "svp-filter";
    context->script_file = hosts / "svp-script";
    context->video_hosts->hosts_directory = hosts;
    context->snapshots->root = dir / "snapshots";
    context->snapshots->published = std::make_shared<services::svp::SvpGraphSlot>();
    // The shell shares this context object, so records exchanged later in reset_records are seen
    // by the commands without managing it again.
    shell.state().manage(context);
  }
  void TearDown() override { runtime.stop(); }

  // Returns the responder without waiting. The helpers below check that it has already been
  // answered, which holds these commands to running inline.
  std::shared_ptr<test::RecordingResponder> call(const std::string& command, json args) {
    return shell.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, std::move(args));
  }
  // Inline commands: answered before the dispatcher returns.
  json value_of(const std::string& command, json args = json::object()) {
    auto responder = call(command, std::move(args));
    EXPECT_TRUE(responder->answered()) << command;
    EXPECT_TRUE(responder->resolved()) << command << ": " << responder->error();
    return responder->value();
  }
  // A command that unexpectedly succeeds gives a text starting with (resolved, which matches no
  // expected error and shows the answer in the failure message.
  std::string error_of(const std::string& command, json args = json::object()) {
    auto responder = call(command, std::move(args));
    EXPECT_TRUE(responder->answered()) << command;
    return responder->resolved() ? "(resolved " + responder->value().dump() + ")" : responder->error();
  }
  json acquire() { return value_of("acquire_svp_video_host_epoch"); }

  // Fresh records, as a new start would have.
  void reset_records() {
    // Exchanges the locks instead of resetting their values, because a poisoned lock stays broken.
    // Epoch and revisions start from zero again; the directory's files and the snapshots are left
    // alone.
    context->bridge = std::make_shared<bridge::PoisonLock<bridge::SvpBridgeState>>();
    context->transition = std::make_shared<bridge::PoisonLock<bridge::SvpTransitionState>>();
    auto registry = std::make_shared<bridge::SvpVideoHostRegistry>();
    // The new registry knows no directory yet and needs the test's one before a command uses it.
    registry->hosts_directory = hosts;
    context->video_hosts = std::move(registry);
  }

  // Sets owner read and write and nothing else, so that the mode does not depend on the umask of
  // the test run.
  void write(const std::string& name, const std::string& content) {
    test::write_file(hosts / name, content);
    fs::permissions(hosts / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Every file of the directory with its content, with the given registration
  // files left out.
  std::map<std::string, std::string> files(const std::set<std::string>& leave_out = {}) const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(hosts)) {
      const auto name = entry.path().filename().string();
      if (!leave_out.contains(name)) found[name] = test::read_file(entry.path());
    }
    return found;
  }

  // Must stay above hosts, whose initial value is built from it; members are initialized in the
  // order of their declaration.
  test::TempDir dir;
  fs::path hosts = dir / "video-hosts";
  std::shared_ptr<bridge::SvpHostContext> context = std::make_shared<bridge::SvpHostContext>();
  lib::AsyncRuntime runtime{1};
  test::FakeShell shell;
};

// Follows one host through two epochs and checks the exact content of the state files on the way,
// since another program reads them line by line.
TEST_F(SvpHostCommands, EpochResolutionAndActiveHostFiles) {
  EXPECT_EQ(acquire(), 1);
  EXPECT_EQ(acquire(), 2);

  EXPECT_EQ(value_of("configure_local_video_resolution", {{"update", resolution(HOST_A, 2, 1)}}), true);
  // The resize file holds epoch, revision and the two bounds, with 0 and 0 when none were given.
  // The active one holds the owner, epoch and revision.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{HOST_A + ".resize", "2\n1\n0\n0\n"},
                                                          {"resize-active", HOST_A + "\n2\n1\n"}}));
  EXPECT_EQ(mode_of(hosts / (HOST_A + ".resize")), "0600");
  EXPECT_EQ(mode_of(hosts / "resize-active"), "0600");

  // The blank and the newline are there to be dropped: the registration appears below as a bare 7.
  write(HOST_A, " 7\n");
  auto update = playback(2, 1);
  // HOST_A owns the resolution at revision 1, so an enabled update must name that revision or it
  // is refused.
  update["resizeRevision"] = 1;
  EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", update}}), nullptr);
  // The lines are host, registration number, epoch and host revision.
  EXPECT_EQ(test::read_file(hosts / "active"), HOST_A + "\n7\n2\n1\n");
  EXPECT_EQ(mode_of(hosts / "active"), "0600");

  // Stale: the previous epoch. (An enabled one would first fail the resolution owner's check.)
  const auto before = files();
  // A stale update is not an error: it answers null and changes nothing, even with a revision
  // higher than the current one. A stale configure answers false.
  EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", playback(1, 5, HOST_A, false)}}), nullptr);
  EXPECT_EQ(value_of("configure_local_video_resolution", {{"update", resolution(HOST_B, 1, 5)}}), false);
  EXPECT_EQ(files(), before);

  // A new epoch clears the host, the owner and their files.
  EXPECT_EQ(acquire(), 3);
  // The registration file is the one left, since the commands read it but do not own it.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{HOST_A, " 7\n"}}));
}

// Tries what may stand in a host's registration file. A bad one must refuse the update and leave
// no active host behind; the good ones must show the parsed number in its plain form.
TEST_F(SvpHostCommands, RegistrationFiles) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> registration;  // the second line of `active`; nothing: not registered
  };
  const auto content = [](std::string text) { return [text](const fs::path& path) { test::write_file(path, text); }; };
  // Size and value are limited separately. Fifteen digits and a newline make 16 bytes and give 42;
  // one more zero makes 17 bytes and is refused, although the value is the same. The largest
  // number is 4294967295, and one more does not fit into 32 bits.
  const std::vector<Case> cases{
      {"a space, 7 and a newline", content(" 7\n"), "7"},
      {"a leading plus", content("+12"), "12"},
      {"16 bytes", content("000000000000042\n"), "42"},
      {"the largest 32-bit number", content("4294967295"), "4294967295"},
      {"17 bytes", content("0000000000000042\n"), std::nullopt},
      {"minus one", content("-1"), std::nullopt},
      {"a lone plus", content("+"), std::nullopt},
      {"empty", content(""), std::nullopt},
      {"beyond 32 bits", content("4294967296"), std::nullopt},
      {"two signs", content("++1"), std::nullopt},
      {"not UTF-8", content("7\xff"), std::nullopt},
      {"a symbolic link",
       [this](const fs::path& path) {
         // The target holds a valid 7, so the refusal comes from the link and not from the
         // content.
         test::write_file(dir / "elsewhere", "7");
         fs::create_symlink(dir / "elsewhere", path);
       },
       std::nullopt},
      {"a named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::nullopt},
      {"a directory", [](const fs::path& path) { fs::create_directory(path); }, std::nullopt},
      {"missing", [](const fs::path&) {}, std::nullopt},
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    // A new epoch for each case clears the active host and lets revision 1 count again; within one
    // epoch a repeated revision would follow the rules for equal ones.
    const auto epoch = acquire().get<std::uint64_t>();
    const auto path = hosts / HOST_A;
    fs::remove_all(path);
    // For the named pipe, an ordinary blocking open would wait for a writer that never comes, so
    // the command must answer without doing that.
    c.make(path);
    if (c.registration) {
      EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", playback(epoch, 1)}}), nullptr);
      EXPECT_EQ(test::read_file(hosts / "active"), HOST_A + "\n" + *c.registration + "\n" + std::to_string(epoch) + "\n1\n");
    } else {
      EXPECT_EQ(error_of("update_svp_manager_playback", {{"update", playback(epoch, 1)}}),
                "Native SVP video host is not registered; matching WebKit runtime is required");
      // The epoch change removed the previous case's active file, so one found here would come
      // from the refused update.
      EXPECT_FALSE(fs::exists(hosts / "active"));
    }
    fs::remove_all(path);
  };
  for (const auto& c : cases) run(c);

  // Changing a file's owner needs root, so the last case runs only then. The others have been
  // checked by this point.
  if (!root) {
    std::cout << "[ SKIPPED  ] the registration file of another user needs root to make\n";
    return;
  }
  run(Case{"owned by another user",
           [](const fs::path& path) {
             // The content is valid, so the foreign owner is the one thing left to refuse.
             test::write_file(path, "7");
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
           },
           std::nullopt});
}

// One entry of a scenario. An empty error means that the command must resolve with the given
// answer; otherwise the answer is ignored and the error text must match.
struct Step {
  std::string command;  // "file" writes args["content"] to args["name"]
  json args;
  json answer;          // when `error` is empty
  std::string error;
};

// Runs short command sequences and compares the whole directory afterwards. This shows which
// updates are taken, ignored without an error or refused, and that ignored and refused ones leave
// no files behind.
TEST_F(SvpHostCommands, EpochsAndRevisions) {
  const std::string prefix(bridge::HOST_ID_PREFIX);
  const auto cmd = [](std::string command, json update, json answer) {
    return Step{std::move(command), {{"update", std::move(update)}}, std::move(answer), ""};
  };
  const auto refused = [](std::string command, json update, std::string error) {
    return Step{std::move(command), {{"update", std::move(update)}}, nullptr, std::move(error)};
  };
  // States the epoch that the call must answer, which also checks that the count starts at 1 in
  // each scenario.
  const auto acquired = [](std::uint64_t epoch) { return Step{"acquire_svp_video_host_epoch", json::object(), epoch, ""}; };
  const auto file = [](std::string name, std::string content) {
    return Step{"file", {{"name", std::move(name)}, {"content", std::move(content)}}, nullptr, ""};
  };
  // The two texts tell different failures apart: this one when host or revision is not the
  // owner's, the next when the owner is right but its geometry file is absent or does not fit.
  const std::string not_for_owner(bridge::GEOMETRY_NOT_READY_FOR_OWNER);
  // In the geometry scenario the bounds are 1920 by 1080. The last two lines of the file are what
  // must fit: 1921 by 1080 is refused, 1280 by 720 is taken.
  const std::string not_ready(bridge::GEOMETRY_NOT_READY);
  using Files = std::map<std::string, std::string>;
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
    Files files;  // afterwards, registration files left out
  };
  // Works on its own copy, so the playback value passed in can be built in place.
  auto update_with_resize = [](json update, std::uint64_t resize) {
    update["resizeRevision"] = resize;
    return update;
  };
  // Revision rules, traced: with HOST_A active at 2, HOST_B is ignored with 1 because it is lower
  // and with 2 because it is not the active host, while HOST_A may repeat 2. After a disabling
  // update at 2 no host is active, so HOST_B with 2 is ignored as well. For bounds, 2 and 16384
  // are accepted, 1 and 16385 are not.
  const std::vector<Scenario> scenarios{
      {"an update of the previous epoch is ignored",
       {acquired(1), acquired(2), cmd("update_svp_manager_playback", playback(1, 1), nullptr)},
       {}},
      {"epoch 0 is never current, also right after start",
       {cmd("configure_local_video_resolution", resolution(HOST_A, 0, 1), false),
        cmd("update_svp_manager_playback", playback(0, 1), nullptr)},
       {}},
      {"configure after the third epoch",
       {acquired(1), acquired(2), acquired(3), cmd("configure_local_video_resolution", resolution(HOST_A, 3, 1), true)},
       {{HOST_A + ".resize", "3\n1\n0\n0\n"}, {"resize-active", HOST_A + "\n3\n1\n"}}},
      {"the same configure again is taken; the same revision from another host is not",
       {acquired(1), cmd("configure_local_video_resolution", resolution(HOST_A, 1, 1, {{"maxWidth", 640}, {"maxHeight", 360}}), true),
        cmd("configure_local_video_resolution", resolution(HOST_A, 1, 1, json::array({2, 16384})), true),
        cmd("configure_local_video_resolution", resolution(HOST_B, 1, 1), false)},
       {{HOST_A + ".resize", "1\n1\n2\n16384\n"}, {"resize-active", HOST_A + "\n1\n1\n"}}},
      {"bounds out of range and malformed host IDs break the contract",
       {acquired(1),
        refused("configure_local_video_resolution", resolution(HOST_A, 1, 1, {{"maxWidth", 1}, {"maxHeight", 360}}),
                "invalid video resolution contract"),
        refused("configure_local_video_resolution", resolution(HOST_A, 1, 1, {{"maxWidth", 640}, {"maxHeight", 16385}}),
                "invalid video resolution contract"),
        refused("configure_local_video_resolution", resolution(prefix, 1, 1), "invalid video resolution contract"),
        refused("configure_local_video_resolution", resolution(prefix + std::string(81, 'a'), 1, 1),
                "invalid video resolution contract")},
       {}},
      {"registering another owner removes the first one's files",
       {acquired(1), cmd("configure_local_video_resolution", resolution(HOST_A, 1, 1), true),
        file(HOST_A + ".geometry", "1\n1\n640\n360\n640\n360\n"),
        cmd("configure_local_video_resolution", resolution(HOST_B, 1, 2), true)},
       {{HOST_B + ".resize", "1\n2\n0\n0\n"}, {"resize-active", HOST_B + "\n1\n2\n"}}},
      {"verify: the owner without bounds, a stale revision, another owner",
       {acquired(1), cmd("configure_local_video_resolution", resolution(HOST_A, 1, 2), true),
        cmd("verify_local_video_resolution", resolution(HOST_A, 1, 2), true),
        refused("verify_local_video_resolution", resolution(HOST_A, 1, 1), not_for_owner),
        refused("verify_local_video_resolution", resolution(HOST_B, 1, 2), not_for_owner),
        refused("verify_local_video_resolution", resolution("not a host", 1, 2), not_for_owner)},
       {{HOST_A + ".resize", "1\n2\n0\n0\n"}, {"resize-active", HOST_A + "\n1\n2\n"}}},
      {"verify with bounds waits for the scaler's geometry",
       {acquired(1),
        cmd("configure_local_video_resolution", resolution(HOST_A, 1, 1, {{"maxWidth", 1920}, {"maxHeight", 1080}}), true),
        refused("verify_local_video_resolution", resolution(HOST_A, 1, 1), not_ready),
        file(HOST_A + ".geometry", "1\n1\n1920\n1080\n1921\n1080\n"),
        refused("verify_local_video_resolution", resolution(HOST_A, 1, 1), not_ready),
        file(HOST_A + ".geometry", "1\n1\n1920\n1080\n1280\n720\n"),
        cmd("verify_local_video_resolution", resolution(HOST_A, 1, 1), true)},
       {{HOST_A + ".resize", "1\n1\n1920\n1080\n"}, {"resize-active", HOST_A + "\n1\n1\n"},
        {HOST_A + ".geometry", "1\n1\n1920\n1080\n1280\n720\n"}}},
      {"verify without any owner has nothing to check",
       {acquired(1), cmd("verify_local_video_resolution", resolution(HOST_A, 1, 1), true)},
       {}},
      {"an enabled update must name the resolution owner once there is one",
       {acquired(1), cmd("update_svp_manager_playback", {{"enabled", true}}, nullptr),
        cmd("configure_local_video_resolution", resolution(HOST_A, 1, 1), true),
        refused("update_svp_manager_playback", {{"enabled", true}}, not_for_owner),
        refused("update_svp_manager_playback", playback(1, 1), not_for_owner),
        cmd("update_svp_manager_playback", update_with_resize(playback(1, 1), 1), nullptr)},
       {{HOST_A + ".resize", "1\n1\n0\n0\n"}, {"resize-active", HOST_A + "\n1\n1\n"}, {"active", HOST_A + "\n7\n1\n1\n"}}},
      {"a lower host revision is ignored; an equal one only from the active host",
       {acquired(1), cmd("update_svp_manager_playback", playback(1, 2), nullptr),
        cmd("update_svp_manager_playback", playback(1, 1, HOST_B), nullptr),
        cmd("update_svp_manager_playback", playback(1, 2, HOST_B), nullptr),
        cmd("update_svp_manager_playback", playback(1, 2), nullptr)},
       {{"active", HOST_A + "\n7\n1\n2\n"}}},
      {"a newer revision moves the active host",
       {acquired(1), cmd("update_svp_manager_playback", playback(1, 1), nullptr),
        cmd("update_svp_manager_playback", playback(1, 2, HOST_B), nullptr)},
       {{"active", HOST_B + "\n9\n1\n2\n"}}},
      {"a disabling update removes the active host",
       {acquired(1), cmd("update_svp_manager_playback", playback(1, 1), nullptr),
        cmd("update_svp_manager_playback", playback(1, 2, HOST_A, false), nullptr),
        cmd("update_svp_manager_playback", playback(1, 2, HOST_B), nullptr)},
       {}},
      {"host IDs of 20 and 101 bytes are refused, and nothing breaks",
       {acquired(1), refused("update_svp_manager_playback", playback(1, 1, prefix), "invalid video host ID"),
        refused("update_svp_manager_playback", playback(1, 1, prefix + std::string(81, 'a')), "invalid video host ID"),
        cmd("update_svp_manager_playback", playback(1, 1), nullptr)},
       {{"active", HOST_A + "\n7\n1\n1\n"}}},
      {"a new epoch clears every file of the previous one",
       {acquired(1), cmd("configure_local_video_resolution", resolution(HOST_A, 1, 1), true),
        file(HOST_A + ".geometry", "1\n1\n640\n360\n640\n360\n"),
        cmd("update_svp_manager_playback", update_with_resize(playback(1, 1), 1), nullptr), acquired(2)},
       {}},
  };

  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Each scenario starts from a fresh context and directory.
    fs::remove_all(hosts);
    // Leftovers of the previous scenario would show up in the comparison of the whole directory at
    // the end.
    fs::create_directory(hosts);
    fs::permissions(hosts, fs::perms::owner_all);
    reset_records();
    // Different numbers for the two hosts, so that the second line of the active file also shows
    // whose registration was read.
    write(HOST_A, "7\n");
    write(HOST_B, "9\n");
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const auto& step = scenario.steps[i];
      // Names the step and its arguments in a failure, as the check below is shared by the whole
      // table.
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.command + " " + step.args.dump());
      if (step.command == "file") {
        write(step.args["name"], step.args["content"]);
      } else if (step.error.empty()) {
        EXPECT_EQ(value_of(step.command, step.args), step.answer);
      } else {
        EXPECT_EQ(error_of(step.command, step.args), step.error);
      }
    }
    // Comparing the complete map also catches files that should have been removed, not just wrong
    // content. The two registration files are left out because they are there in every scenario.
    EXPECT_EQ(files({HOST_A, HOST_B}), scenario.files);
    for (const auto& [name, content] : files({HOST_A, HOST_B})) {
      if (name.ends_with(".geometry")) continue;  // the scaler's, written by the test
      EXPECT_EQ(mode_of(hosts / name), "0600") << name;
    }
  }
}

// Makes the write of each active file fail and checks that the records still hold the old numbers,
// so that the same request can be repeated once the obstacle is gone.
TEST_F(SvpHostCommands, AFailedWriteAnswersItsErrorAndKeepsTheNumbers) {
  acquire();
  write(HOST_A, "7");
  // A directory where a state file goes: the rename over it fails.
  fs::create_directory(hosts / "resize-active");
  // A regular file cannot be renamed over a directory, and unlike missing permissions this also
  // stops root.
  fs::create_directory(hosts / "active");

  const auto configure = error_of("configure_local_video_resolution", {{"update", resolution(HOST_A, 1, 1)}});
  EXPECT_FALSE(configure.empty());
  // The exact text depends on the system's error, so the test asks only that the command failed
  // and said something.
  EXPECT_FALSE(configure.starts_with("(resolved")) << configure;
  EXPECT_EQ(test::read_file(hosts / (HOST_A + ".resize")), "1\n1\n0\n0\n");  // written before the failing one
  // The failed configure made no owner: nothing to verify.
  EXPECT_EQ(value_of("verify_local_video_resolution", {{"update", resolution(HOST_A, 1, 1)}}), true);

  const auto update = error_of("update_svp_manager_playback", {{"update", playback(1, 1)}});
  EXPECT_FALSE(update.starts_with("(resolved")) << update;
  // The lock is taken in a temporary that ends with the statement, so the next line can take it
  // again.
  EXPECT_EQ(context->video_hosts->record.lock()->host_revision, 0u);
  EXPECT_FALSE(context->video_hosts->record.lock()->active_host_id);

  // Nothing was left broken by the refusals.
  fs::remove(hosts / "resize-active");
  fs::remove(hosts / "active");
  // Revision 1 is sent a second time and must be taken, which shows that the failed attempt did
  // not count.
  EXPECT_EQ(value_of("configure_local_video_resolution", {{"update", resolution(HOST_A, 1, 1)}}), true);
  // The update now needs resizeRevision, because the configure before it made HOST_A the owner.
  EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", [] {
                       auto update = playback(1, 1);
                       update["resizeRevision"] = 1;
                       return update;
                     }()}}),
            nullptr);
  EXPECT_EQ(test::read_file(hosts / "active"), HOST_A + "\n7\n1\n1\n");
}

// With bounds in force, an enabled update is refused until the scaler's geometry file is
// acceptable, and the size from that file then replaces the one the page reported.
TEST_F(SvpHostCommands, PlaybackStateTakesTheScalersGeometry) {
  acquire();
  ASSERT_EQ(value_of("configure_local_video_resolution",
                     {{"update", resolution(HOST_A, 1, 1, {{"maxWidth", 1920}, {"maxHeight", 1080}})}}),
            true);
  write(HOST_A, "7");
  // Reports 3840 by 2160, which must not reach the state: the checks at the end expect 1280 by
  // 720.
  json update{{"enabled", true}, {"path", "/v.mkv"}, {"width", 3840}, {"height", 2160}, {"fps", 23.976},
              {"mediaKey", "k"}, {"hostId", HOST_A}, {"hostEpoch", 1}, {"hostRevision", 1}, {"resizeRevision", 1}};
  EXPECT_EQ(error_of("update_svp_manager_playback", {{"update", update}}), std::string(bridge::GEOMETRY_NOT_READY));

  // The geometry file counts only as a small regular file.
  fs::create_symlink(dir / "elsewhere", hosts / (HOST_A + ".geometry"));
  // Epoch and revision come first, and the last two lines are the size that ends up in the state.
  const std::string geometry = "1\n1\n1920\n1080\n1280\n720\n";
  test::write_file(dir / "elsewhere", geometry);
  // The link leads to a geometry that would be accepted, so it is the link itself that is refused.
  EXPECT_EQ(error_of("update_svp_manager_playback", {{"update", update}}), std::string(bridge::GEOMETRY_NOT_READY));
  fs::remove(hosts / (HOST_A + ".geometry"));
  // Leading zeros keep the numbers and make the file 129, then 128 bytes.
  write(HOST_A + ".geometry", std::string(129 - geometry.size(), '0') + geometry);
  EXPECT_EQ(error_of("update_svp_manager_playback", {{"update", update}}), std::string(bridge::GEOMETRY_NOT_READY));
  // The text has 23 bytes, so 105 zeros bring it to 128. They stand before the first number, which
  // still reads as 1. The same content at 129 bytes was refused just above.
  write(HOST_A + ".geometry", std::string(128 - geometry.size(), '0') + geometry);

  EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", update}}), nullptr);
  // The guard is held to the end of the test, so no command that needs the bridge state may be
  // called below.
  auto state = context->bridge->lock();
  EXPECT_TRUE(state->playback_active);
  EXPECT_EQ(state->media_path, "/v.mkv");
  EXPECT_EQ(state->media_key, "k");
  EXPECT_EQ(state->width, 1280u);
  EXPECT_EQ(state->height, 720u);
  EXPECT_DOUBLE_EQ(state->container_fps, 23.976);
  EXPECT_TRUE(state->paused);  // absent means paused
}

// Sets up a running filter by hand, switches playback off and checks every trace of it: files,
// snapshot, state, event and log. Later switches must stay silent.
TEST_F(SvpHostCommands, TurningPlaybackOffTurnsTheFilterOffOnce) {
  test::LogCapture log;
  acquire();
  write(HOST_A, "7");
  ASSERT_EQ(value_of("update_svp_manager_playback", {{"update", playback(1, 1)}}), nullptr);
  {
    // The inner block releases the lock before the next command, which needs it.
    auto state = context->bridge->lock();
    state->filter_enabled = true;
    state->filter_script_path = "/s.vpy";
    state->media_key = "movie";
    state->container_fps = 24;
  }
  test::write_file(dir / "script.vpy", "clip = core.std.BlankClip()\n");
  // Preparing alone does not make a snapshot current. The commit does, and it also fills the
  // published slot, which the test confirms before going on.
  const auto prepared = bridge::prepare_snapshot(*context->snapshots, dir / "script.vpy");
  bridge::commit_snapshot(*context->snapshots, prepared.snapshot);
  ASSERT_TRUE(context->snapshots->published->copy());
  write("svp-filter", "filter");
  write("svp-script", "script");

  auto off = playback(1, 2, HOST_A, false);
  // Differs from the 24 set above, so the check of estimated_filter_fps shows that the rate comes
  // from this update and not from the old state.
  off["fps"] = 23.976;
  EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", off}}), nullptr);
  EXPECT_FALSE(fs::exists(hosts / "svp-filter"));
  EXPECT_FALSE(fs::exists(hosts / "svp-script"));
  EXPECT_FALSE(fs::exists(hosts / "active"));
  // The graph is no longer trusted; its file stays for sessions still reading it.
  EXPECT_FALSE(bridge::current_snapshot(*context->snapshots));
  EXPECT_FALSE(context->snapshots->published->copy());
  EXPECT_TRUE(fs::exists(prepared.snapshot.path));
  {
    auto state = context->bridge->lock();
    EXPECT_FALSE(state->filter_enabled);
    EXPECT_FALSE(state->playback_active);
    EXPECT_EQ(state->filter_script_path, std::nullopt);
    EXPECT_EQ(state->media_key, std::nullopt);
    EXPECT_DOUBLE_EQ(state->estimated_filter_fps, 23.976);
    EXPECT_TRUE(state->paused);
  }
  auto events = shell.events();
  // Exactly one event, although files, snapshot and state were all changed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "svp-manager-filter-changed");
  // The media key is the one from before the update, while the state has already lost it. It must
  // be picked up before the state is cleared, or listeners could not tell which film is meant.
  EXPECT_EQ(events[0].payload, (json{{"hostId", nullptr}, {"hostEpoch", nullptr}, {"hostRevision", nullptr},
                                     {"enabled", false}, {"scriptPath", nullptr}, {"graphRevision", nullptr},
                                     {"mediaKey", "movie"}}));
  // Keys in the order the page's listeners read them.
  EXPECT_EQ(events[0].text, R"({"hostId":null,"hostEpoch":null,"hostRevision":null,"enabled":false,)"
                            R"("scriptPath":null,"graphRevision":null,"mediaKey":"movie"})");
  EXPECT_EQ(log.matching("[SVPManager] disabling interpolation filter").size(), 1u);

  // Off already: nothing more to tell.
  EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", playback(1, 3, HOST_A, false)}}), nullptr);
  // A new epoch also clears the host, but with the filter already off it must not send a second
  // event.
  EXPECT_EQ(acquire(), 2);
  EXPECT_EQ(shell.events().size(), 1u);
}

// Looks the active host up before registration, while it is registered and after its file is gone.
TEST_F(SvpHostCommands, TheActiveHostNeedsItsPidFile) {
  acquire();
  EXPECT_FALSE(bridge::active_video_host(*context->video_hosts));
  write(HOST_A, "7");
  ASSERT_EQ(value_of("update_svp_manager_playback", {{"update", playback(1, 4)}}), nullptr);
  // Host, epoch, revision and the number from the registration file, in this order.
  EXPECT_EQ(bridge::active_video_host(*context->video_hosts), (bridge::ActiveVideoHost{HOST_A, 1, 4, 7}));
  EXPECT_EQ(bridge::active_host_pid(*context->video_hosts), 7u);
  // The record still names the host, but both lookups now answer nothing: the file is consulted at
  // the lookup, not just when the update came in.
  fs::remove(hosts / HOST_A);
  EXPECT_FALSE(bridge::active_video_host(*context->video_hosts));
  EXPECT_FALSE(bridge::active_host_pid(*context->video_hosts));
}

// What the page does before SVP Manager asks anything: a lease, a report with
// the host's PID file in place, and the player's properties that follow.
TEST_F(SvpHostCommands, ALeaseAndAReportMakeThePlayersProperties) {
  EXPECT_EQ(acquire(), 1);
  // The test's own process ID stands for a process that is certainly running, and it is expected
  // back at the end.
  write(HOST_A, std::to_string(::getpid()));
  const json update{{"enabled", true}, {"hostId", HOST_A}, {"hostEpoch", 1}, {"hostRevision", 1},
                    {"path", "/v/clip.mp4"}, {"mediaKey", "k"}, {"fps", 24}, {"duration", 10},
                    {"width", 1920}, {"height", 1080}, {"paused", false}};
  EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", update}}), nullptr);

  // The answer is either a JSON value or a failure, so the kind is checked before it is taken out;
  // std::get on the wrong one would throw.
  auto params = bridge::property_value(*context, "video-params", shell);
  ASSERT_TRUE(std::holds_alternative<json>(params));
  const auto& value = std::get<json>(params);
  EXPECT_EQ(value["w"], 1920);
  EXPECT_EQ(value["h"], 1080);
  // No separate aspect was reported, so the value follows from the size: 1920 / 1080, about 1.78.
  EXPECT_DOUBLE_EQ(value["aspect"].get<double>(), 1920.0 / 1080.0);
  EXPECT_DOUBLE_EQ(value["sar"].get<double>(), 1920.0 / 1080.0);
  EXPECT_EQ(value["pixelformat"], "yuv420p");
  EXPECT_EQ(value["colormatrix"], "bt.709");
  auto upper = bridge::property_value(*context, "VF", shell);
  ASSERT_TRUE(std::holds_alternative<bridge::PropertyFailure>(upper));
  EXPECT_EQ(std::get<bridge::PropertyFailure>(upper).text, "property unavailable");
  EXPECT_EQ(bridge::active_host_pid(*context->video_hosts), static_cast<std::uint32_t>(::getpid()));
}

// A new lease forgets the host; the resolution contract of the new epoch is
// then judged by the scaler's six-line geometry file.
TEST_F(SvpHostCommands, ANewLeaseThenAResolutionContract) {
  EXPECT_EQ(acquire(), 1);
  write(HOST_A, std::to_string(::getpid()));
  ASSERT_EQ(value_of("update_svp_manager_playback", {{"update", playback(1, 1)}}), nullptr);
  ASSERT_TRUE(bridge::active_video_host(*context->video_hosts));

  EXPECT_EQ(acquire(), 2);
  // The registration file is still in place, so it is the new epoch alone that makes the host
  // disappear.
  EXPECT_FALSE(bridge::active_video_host(*context->video_hosts));
  // The same request serves both commands. Verify takes bounds as well, although the scenarios
  // above send it none.
  const json contract{{"update", resolution(HOST_A, 2, 1, {{"maxWidth", 1280}, {"maxHeight", 720}})}};
  EXPECT_EQ(value_of("configure_local_video_resolution", contract), true);
  // Lines three and four may exceed the bounds; lines five and six are measured against 1280 by
  // 720. The missing newline at the end does no harm.
  write(HOST_A + ".geometry", "2\n1\n1920\n1080\n1280\n720");
  EXPECT_EQ(value_of("verify_local_video_resolution", contract), true);
  // One column too wide. The answer changes from true to an error without a new configure, so
  // verify reads the file at each call.
  write(HOST_A + ".geometry", "2\n1\n1920\n1080\n1281\n720");
  EXPECT_EQ(error_of("verify_local_video_resolution", contract),
            "Native video geometry is not ready; matching scaler runtime is required");
}

// Pins the texts for malformed updates. They are compared in full, since the page receives them as
// they are.
TEST_F(SvpHostCommands, ArgumentErrors) {
  const auto args_error = [](const std::string& command, const std::string& reason) {
    return "invalid args `update` for command `" + command + "`: " + reason;
  };
  const std::string play = "update_svp_manager_playback";
  const std::string configure = "configure_local_video_resolution";
  const std::string verify = "verify_local_video_resolution";
  // An update may also come as an array with its fields by position. This one starts with the
  // enabled flag and is one element short of twelve.
  json eleven = json::array({true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {play, json::object(), args_error(play, "command update_svp_manager_playback missing required key update")},
      {play, {{"update", eleven}}, args_error(play, "invalid length 11, expected struct SvpPlaybackUpdate with 12 elements")},
      {play, {{"update", "x"}}, args_error(play, "invalid type: string \"x\", expected struct SvpPlaybackUpdate")},
      {play, {{"update", {{"path", "/v"}}}}, args_error(play, "missing field `enabled`")},
      {play, {{"update", {{"enabled", "true"}}}}, args_error(play, "invalid type: string \"true\", expected a boolean")},
      {play, {{"update", {{"enabled", true}, {"width", -1}}}}, args_error(play, "invalid value: integer `-1`, expected u32")},
      {play, {{"update", {{"enabled", true}, {"height", 4294967296}}}},
       args_error(play, "invalid value: integer `4294967296`, expected u32")},
      {play, {{"update", {{"enabled", true}, {"hostEpoch", 1.5}}}},
       args_error(play, "invalid type: floating point `1.5`, expected u64")},
      {play, {{"update", {{"enabled", true}, {"fps", "24"}}}}, args_error(play, "invalid type: string \"24\", expected f64")},
      {configure, {{"update", {{"hostId", HOST_A}, {"hostEpoch", 1}, {"hostRevision", 1}, {"foo", 1}}}},
       args_error(configure, "unknown field `foo`, expected one of `hostId`, `hostEpoch`, `hostRevision`, `bounds`")},
      {configure, {{"update", {{"hostId", HOST_A}, {"hostEpoch", 1}}}}, args_error(configure, "missing field `hostRevision`")},
      {configure, {{"update", json::array({HOST_A, 1, 1})}},
       args_error(configure, "invalid length 3, expected struct LocalVideoResolutionUpdate with 4 elements")},
      {configure, {{"update", resolution(HOST_A, 1, 1, json::array({640}))}},
       args_error(configure, "invalid length 1, expected struct VideoResolutionBounds with 2 elements")},
      {configure, {{"update", resolution(HOST_A, 1, 1, {{"maxWidth", 640}})}},
       args_error(configure, "missing field `maxHeight`")},
      {verify, {{"update", {{"hostId", 5}, {"hostEpoch", 1}, {"hostRevision", 1}}}},
       args_error(verify, "invalid type: integer `5`, expected a string")},
      {verify, {{"update", {{"hostId", HOST_A}, {"hostEpoch", -1}, {"hostRevision", 1}}}},
       args_error(verify, "invalid value: integer `-1`, expected u64")},
  };
  // No epoch has been acquired yet, so these errors must come from reading the arguments, before
  // any state is looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_of(c.command, c.args), c.error);
  }
  // What the records accept: extra keys in a playback update, the array forms, null for absent.
  acquire();
  // The unknown key foo is accepted here but refused by configure above: the playback update
  // tolerates extra keys, the resolution update does not.
  EXPECT_EQ(value_of(play, {{"update", {{"enabled", false}, {"foo", 1}, {"path", nullptr}}}}), nullptr);
  // One more null completes the twelve fields. Null counts as absent, so the update is enabled but
  // names no host and is still taken.
  json twelve = eleven;
  twelve.push_back(nullptr);
  EXPECT_EQ(value_of(play, {{"update", twelve}}), nullptr);
  // Array form on both levels: host, epoch and revision, then the bounds as width and height. The
  // file below shows that they were read in this order.
  EXPECT_EQ(value_of(configure, {{"update", json::array({HOST_A, 1, 1, json::array({640, 360})})}}), true);
  EXPECT_EQ(test::read_file(hosts / (HOST_A + ".resize")), "1\n1\n640\n360\n");
}

// Breaks one lock at a time and checks the text with which each command reports it. A broken lock
// must become an ordinary error answer, not an exception out of the dispatcher.
TEST_F(SvpHostCommands, BrokenLocksAnswerTheirTextsAndNothingAborts) {
  const json valid = {{"update", resolution(HOST_A, 1, 1)}};
  struct Case {
    std::string name;
    std::function<void(bridge::SvpHostContext&)> poison;
    std::vector<std::pair<std::string, std::string>> answers;  // command, error
  };
  // The order of the answers matters in the bridge case: acquiring moves the epoch from 0 to 1
  // before it fails, so the update that follows names the current epoch. The resolution commands
  // are not listed there, so nothing is checked about them.
  const std::vector<Case> cases{
      {"transition",
       [](bridge::SvpHostContext& c) { poison(*c.transition); },
       {{"acquire_svp_video_host_epoch", "SVP transition state unavailable"},
        {"update_svp_manager_playback", "SVP transition state unavailable"},
        {"configure_local_video_resolution", "video transition state unavailable"},
        {"verify_local_video_resolution", "video transition state unavailable"}}},
      {"video host state",
       [](bridge::SvpHostContext& c) { poison(c.video_hosts->record); },
       {{"acquire_svp_video_host_epoch", "video host state poisoned"},
        {"update_svp_manager_playback", "video host state poisoned"},
        {"configure_local_video_resolution", "video host state poisoned"},
        {"verify_local_video_resolution", "video host state poisoned"}}},
      {"bridge state",
       [](bridge::SvpHostContext& c) { poison(*c.bridge); },
       {{"acquire_svp_video_host_epoch", "SVP state unavailable"},
        {"update_svp_manager_playback", "SVP state unavailable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the poisoning, because the locks broken by the previous case would otherwise
    // answer first.
    reset_records();
    c.poison(*context);
    for (const auto& [command, error] : c.answers) {
      SCOPED_TRACE(command);
      // Each command gets well-formed arguments, so that an argument error cannot hide the text of
      // the broken lock.
      json args = command == "acquire_svp_video_host_epoch" ? json::object()
                  : command == "update_svp_manager_playback" ? json{{"update", {{"enabled", false}, {"hostEpoch", 1}, {"hostRevision", 1}}}}
                                                             : valid;
      EXPECT_EQ(error_of(command, args), error);
    }
  }
  // A broken bridge state still lets the epoch move on.
  EXPECT_EQ(context->video_hosts->record.lock()->host_epoch, 1u);
}

// Without a managed context the commands must say so by name, even the ones whose arguments are
// wrong too.
TEST(SvpHostCommandsState, TheBridgeMustBeManaged) {
  test::FakeShell shell;
  lib::AsyncRuntime runtime{1};
  for (std::string command : {"acquire_svp_video_host_epoch", "update_svp_manager_playback",
                              "configure_local_video_resolution", "verify_local_video_resolution"}) {
    SCOPED_TRACE(command);
    // An empty array is no valid update, so the expected error also shows that the missing state
    // is reported ahead of the arguments.
    auto responder = shell.invoke(
        [&](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, {{"update", json::array()}});
    ASSERT_TRUE(responder->answered());
    EXPECT_EQ(responder->error(), "state not managed for field `bridge` on command `" + command +
                                      "`. You must call `.manage()` before using this command");
  }
  // Done by hand because this test has no fixture whose TearDown would stop the runtime.
  runtime.stop();
}

}  // namespace
