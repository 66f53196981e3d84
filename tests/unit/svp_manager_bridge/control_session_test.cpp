// A whole SVP Manager session as the page and SVP Manager drive it: the
// host registered through the desktop commands, the Manager's properties,
// its graph frozen and handed on, pause, removal and a new epoch.
#include "svp_manager_bridge/snapshots.h"

#include "control_rig.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test::svp;

namespace {

// Works out the digest apart from the bridge, so that a snapshot's file name can be predicted from
// its bytes. Each byte becomes two lowercase digits; the third char of `pair` is for the
// terminating null.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Directory order is unspecified, so the names are sorted to make them comparable. Throws if
// `root` does not exist, so a caller that cannot be sure has to check first.
std::vector<std::string> snapshot_files(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with("graph-")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One continuous session: every step builds on the epoch, graph revision and event counts left by
// the steps before, so a step put in between shifts the numbers expected later.
TEST(SvpBridgeSession, ManagerDrivesThePlayback) {
  BridgeRig rig;
  rig.start();
  const auto snapshot_root = rig.context.snapshots->root;

  // A fresh bridge hands out epoch 1, and the update below has to carry that number.
  EXPECT_EQ(rig.value_of("acquire_svp_video_host_epoch"), 1);
  // The PID is written without a line end here, while register_host() adds one; both forms are
  // accepted. The file has to be there before the update that registers the host.
  rig.write_host_file(HOST_A, std::to_string(::getpid()));
  const json update = {{"enabled", true}, {"hostId", HOST_A}, {"hostEpoch", 1},     {"hostRevision", 1},
                       {"path", "/v/clip.mp4"}, {"mediaKey", "k"}, {"fps", 24},       {"duration", 10},
                       {"width", 1920},   {"height", 1080},  {"paused", false}};
  EXPECT_EQ(rig.value_of("update_svp_manager_playback", {{"update", update}}), nullptr);

  ControlClient manager(rig.control_path());
  EXPECT_EQ(manager.request(R"({"command":["client_name"],"request_id":1})"),
            R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":1})");
  const auto params = manager.request_json({{"command", {"get_property", "video-params"}}});
  EXPECT_EQ(params["error"], "success");
  // A request without an id is answered with a null id, not with the key left out.
  EXPECT_EQ(params["request_id"], nullptr);
  EXPECT_EQ(params["data"]["w"], 1920);
  EXPECT_EQ(params["data"]["h"], 1080);
  EXPECT_DOUBLE_EQ(params["data"]["aspect"].get<double>(), 1920.0 / 1080.0);
  // "sar" carries the same width to height ratio as "aspect", 1920 / 1080 or about 1.78.
  EXPECT_DOUBLE_EQ(params["data"]["sar"].get<double>(), 1920.0 / 1080.0);
  EXPECT_EQ(params["data"]["pixelformat"], "yuv420p");
  EXPECT_EQ(params["data"]["colormatrix"], "bt.709");
  EXPECT_EQ(manager.request(R"({"command":["get_property","VF"]})"),
            R"({"error":"property unavailable","request_id":null})");

  // The Manager's graph: frozen, handed to the pipeline, announced.
  const auto script = rig.root / "svp-main.vpy";
  // The rate in this script is 5 / 2, so a 24 fps clip gives the 60 fps estimate checked below.
  const std::string bytes = "import vapoursynth as vs\nsmooth = {rate:{num:5,den:2},algo:13}\n";
  test::write_file(script, bytes);
  const json add = {{"command", {"vf", "add", "@svp:vapoursynth=" + script.string() + ":4:25"}}, {"request_id", 2}};
  EXPECT_EQ(manager.request(add.dump()), R"({"data":null,"error":"success","request_id":2})");
  // The name holds the graph revision and the digest of the content, so both a new revision and
  // changed bytes lead to another file.
  const auto frozen = snapshot_root / ("graph-1-" + sha256_hex(bytes) + ".vpy");
  EXPECT_EQ(test::read_file(rig.context.filter_file), "quillmarshvs");
  // The pipeline is pointed at the frozen copy, not at the Manager's file, which may still change.
  EXPECT_EQ(test::read_file(rig.context.script_file), frozen.string());
  EXPECT_EQ(test::read_file(frozen), bytes);
  EXPECT_EQ(mode_of(frozen), "0600");
  auto changes = rig.shell.events_named(bridge::FILTER_CHANGED_EVENT);
  // Asserted, because the next check indexes the list and would read past its end if no event had
  // come.
  ASSERT_EQ(changes.size(), 1u);
  // Comparing dumped text is stricter than comparing values, since json treats 1 and 1.0 as equal.
  // The event gives the Manager's own path, while the runtime file holds the frozen one.
  EXPECT_EQ(changes[0].payload.dump(),
            json({{"hostId", HOST_A}, {"hostEpoch", 1}, {"hostRevision", 1}, {"enabled", true},
                  {"scriptPath", script.string()}, {"graphRevision", 1}, {"mediaKey", "k"}})
                .dump());
  const auto committed = bridge::current_snapshot(*rig.context.snapshots);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->revision, 1u);
  EXPECT_EQ(committed->path, frozen.string());
  EXPECT_EQ(manager.request_json({{"command", {"get_property", "estimated-vf-fps"}}})["data"], 60.0);
  EXPECT_TRUE(rig.logs.contains("[SVPManager] enabling Manager graph revision 1 from " + script.string()));

  // The same graph again: nothing new. The event would have come before the
  // answer, so its absence is settled once the answer is here.
  EXPECT_EQ(manager.request(add.dump()), R"({"data":null,"error":"success","request_id":2})");
  // An unchanged graph keeps its revision: no second snapshot, event or log line, though the
  // request is still answered with success.
  EXPECT_EQ(snapshot_files(snapshot_root), std::vector<std::string>{frozen.filename().string()});
  EXPECT_EQ(rig.shell.events_named(bridge::FILTER_CHANGED_EVENT).size(), 1u);
  EXPECT_EQ(rig.logs.matching("enabling Manager graph").size(), 1u);

  // A later edit of the Manager's file does not reach playback until added again.
  test::write_file(script, bytes + "# edited\n");
  EXPECT_EQ(test::read_file(frozen), bytes);

  // The string "yes" is answered with success but passed on as false; the requests below that do
  // pause send the JSON value true.
  EXPECT_EQ(manager.request(R"({"command":["set_property","pause","yes"],"request_id":3})"),
            R"({"data":null,"error":"success","request_id":3})");
  auto paused = rig.shell.events_named(bridge::SET_PAUSED_EVENT);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].payload.dump(),
            json({{"hostId", HOST_A}, {"hostEpoch", 1}, {"hostRevision", 1}, {"paused", false}, {"mediaKey", "k"}})
                .dump());
  EXPECT_EQ(manager.request(R"({"command":["set_property","pause",true]})"),
            R"({"data":null,"error":"success","request_id":null})");
  // Sent even when nothing changed.
  EXPECT_EQ(manager.request(R"({"command":["set_property","pause",true]})"),
            R"({"data":null,"error":"success","request_id":null})");
  paused = rig.shell.events_named(bridge::SET_PAUSED_EVENT);
  // One event for "yes" and one for each of the two true requests, the repeated one included.
  ASSERT_EQ(paused.size(), 3u);
  EXPECT_EQ(paused[2].payload["paused"], true);
  EXPECT_EQ(manager.request_json({{"command", {"get_property", "pause"}}})["data"], true);

  EXPECT_EQ(manager.request(R"({"command":["vf","del","@svp"],"request_id":4})"),
            R"({"data":null,"error":"success","request_id":4})");
  EXPECT_FALSE(fs::exists(rig.context.filter_file));
  EXPECT_FALSE(fs::exists(rig.context.script_file));
  // Removal takes away the two runtime files and the current snapshot record, but the frozen file
  // stays on disk.
  EXPECT_TRUE(fs::exists(frozen));
  EXPECT_FALSE(bridge::current_snapshot(*rig.context.snapshots));
  changes = rig.shell.events_named(bridge::FILTER_CHANGED_EVENT);
  ASSERT_EQ(changes.size(), 2u);
  // The removal event keeps the host's identity and media key, and only the script path and graph
  // revision become null.
  EXPECT_EQ(changes[1].payload.dump(),
            json({{"hostId", HOST_A}, {"hostEpoch", 1}, {"hostRevision", 1}, {"enabled", false},
                  {"scriptPath", nullptr}, {"graphRevision", nullptr}, {"mediaKey", "k"}})
                .dump());

  // The edited graph added after the removal: the next revision.
  EXPECT_EQ(manager.request(add.dump()), R"({"data":null,"error":"success","request_id":2})");
  // The file was edited above, so its digest differs. Numbering goes on from 1 to 2 in spite of
  // the removal between, and with the first frozen file still there the folder now holds two.
  EXPECT_EQ(bridge::current_snapshot(*rig.context.snapshots)->revision, 2u);
  EXPECT_EQ(snapshot_files(snapshot_root).size(), 2u);

  // A new epoch: the Manager's connection is stale and ends unanswered.
  EXPECT_EQ(rig.value_of("acquire_svp_video_host_epoch"), 2);
  // Taking a new epoch also switches the filter off, and this is done by the time the command has
  // resolved, so no wait is needed.
  EXPECT_FALSE(fs::exists(rig.context.filter_file));
  // On a Unix socket a send fails once the other end has closed, so this send has to come before
  // the close: it is the request itself that ends the stale connection.
  ASSERT_TRUE(manager.send("{\"command\":[\"client_name\"],\"request_id\":5}\n"));
  EXPECT_TRUE(manager.closed_by_peer());

  const json contract = {{"hostId", HOST_A}, {"hostEpoch", 2}, {"hostRevision", 1},
                         {"bounds", {{"maxWidth", 1280}, {"maxHeight", 720}}}};
  EXPECT_EQ(rig.value_of("configure_local_video_resolution", {{"update", contract}}), true);
  // The first two lines match the contract's epoch 2 and revision 1, the next two are the source
  // size, and the last two match the bounds of 1280 by 720.
  rig.write_host_file(HOST_A + ".geometry", "2\n1\n1920\n1080\n1280\n720");
  EXPECT_EQ(rig.value_of("verify_local_video_resolution", {{"update", contract}}), true);
  // One pixel more than maxWidth is enough for the check to be refused.
  rig.write_host_file(HOST_A + ".geometry", "2\n1\n1920\n1080\n1281\n720");
  EXPECT_EQ(rig.error_of("verify_local_video_resolution", {{"update", contract}}),
            "Native video geometry is not ready; matching scaler runtime is required");
}

// A script that is too large gets the general "error", unlike a missing file, which is an "invalid
// parameter". The refusal leaves no runtime file, snapshot or event behind.
TEST(SvpBridgeSession, TooLargeScriptAnswersError) {
  BridgeRig rig;
  rig.start();
  rig.register_host();
  const auto script = rig.root / "huge.vpy";
  // One byte over the limit, the smallest size that has to be refused.
  test::write_file(script, std::string(bridge::SCRIPT_SIZE_LIMIT + 1, '#'));
  ControlClient manager(rig.control_path());
  const json add = {{"command", {"vf", "add", "@svp:vapoursynth=" + script.string()}}, {"request_id", 1}};
  EXPECT_EQ(manager.request(add.dump()), R"({"error":"error","request_id":1})");
  EXPECT_FALSE(fs::exists(rig.context.filter_file));
  EXPECT_FALSE(fs::exists(rig.context.script_file));
  // The snapshot folder may not have been made yet, and listing a missing folder throws, so its
  // existence is tested first.
  EXPECT_TRUE(!fs::exists(rig.context.snapshots->root) || snapshot_files(rig.context.snapshots->root).empty());
  EXPECT_TRUE(rig.shell.events_named(bridge::FILTER_CHANGED_EVENT).empty());
  EXPECT_TRUE(rig.logs.contains(script.string()));
  // No revision was used: the next graph is the first.
  test::write_file(script, "clip = 1\n");
  EXPECT_EQ(manager.request(add.dump()), R"({"data":null,"error":"success","request_id":1})");
  EXPECT_EQ(bridge::current_snapshot(*rig.context.snapshots)->revision, 1u);
}

// Turning the filter on writes two files. If the second cannot be written, the first has to go
// too, or the pipeline would find a script with no filter to go with it.
TEST(SvpBridgeSession, RuntimeFileFailureRemovesBoth) {
  BridgeRig rig;
  rig.start();
  rig.register_host();
  const auto script = rig.root / "graph.vpy";
  test::write_file(script, "clip = 1\n");
  // The filter file's name taken by a directory: the second write fails.
  fs::create_directory(rig.context.filter_file);
  // A plain remove can delete an empty directory. With an entry inside it cannot, so the name
  // stays taken.
  fs::create_directory(rig.context.filter_file / "keep");
  ControlClient manager(rig.control_path());
  const json add = {{"command", {"vf", "add", "@svp:vapoursynth=" + script.string()}}, {"request_id", 1}};
  EXPECT_EQ(manager.request(add.dump()), R"({"error":"error","request_id":1})");
  EXPECT_FALSE(fs::exists(rig.context.script_file));
  EXPECT_FALSE(rig.filter_enabled());
  // The failed graph must not count as current either, and the page hears nothing of it.
  EXPECT_FALSE(bridge::current_snapshot(*rig.context.snapshots));
  EXPECT_TRUE(rig.shell.events_named(bridge::FILTER_CHANGED_EVENT).empty());
}

// Two Manager connections sending graphs and pauses while the page takes
// new epochs and reports: every request ends answered or with its
// connection, and the records stay whole.
TEST(SvpBridgeRaces, ManagerAndPageAtOnce) {
  BridgeRig rig;
  rig.start();
  rig.register_host();
  const auto script_a = rig.root / "a.vpy";
  const auto script_b = rig.root / "b.vpy";
  test::write_file(script_a, "a = {rate:{num:2,den:1}}\n");
  test::write_file(script_b, "b = 2\n");

  std::atomic<bool> page_done{false};
  // Runs on two threads with different seeds. `round` picks the request and also serves as its id,
  // so an answer meant for another request would show. A broken connection is replaced until the
  // page is done.
  auto manager = [&](int seed) {
    int round = seed;
    while (!page_done.load()) {
      std::unique_ptr<ControlClient> client;
      try {
        client = std::make_unique<ControlClient>(rig.control_path());
      } catch (const std::exception&) {
        // Connecting may fail while epochs change; the thread just tries again.
        continue;
      }
      for (int i = 0; i < 20; ++i, ++round) {
        const auto& script = round % 2 ? script_a : script_b;
        // Every third round sets pause and the others add a graph. From 0: pause true, add a, add
        // b, pause false, add b, add a.
        const json request = round % 3 == 0
                                 ? json{{"command", {"set_property", "pause", round % 2 == 0}}, {"request_id", round}}
                                 : json{{"command", {"vf", "add", "@svp:vapoursynth=" + script.string()}},
                                        {"request_id", round}};
        // Leaving the loop skips the increment, so the same round is sent again on the next
        // connection.
        if (!client->send(request.dump() + "\n")) break;
        const auto line = client->read_line();
        if (!line) break;  // a new epoch closed it
        const auto answer = json::parse(*line);
        EXPECT_EQ(answer["request_id"], round);
        EXPECT_EQ(answer["error"], "success") << *line;
      }
    }
  };
  std::thread first(manager, 0);
  std::thread second(manager, 1);
  for (int epoch = 0; epoch < 15; ++epoch) {
    rig.register_host();
    // Waits until a Manager connection holds the bridge before taking the next epoch; otherwise
    // the page could run through all its epochs without meeting one.
    EXPECT_TRUE(test::eventually([&] { return rig.owner().has_value(); }));
  }
  // The threads look at the flag only between connections, so each may still finish its current
  // run of up to twenty requests before it can be joined.
  page_done = true;
  first.join();
  second.join();

  // Both clients are gone after the joins, so the last owner has to be released.
  EXPECT_TRUE(test::eventually([&] { return !rig.owner(); }));
  // The filter files follow the bridge state.
  const bool enabled = rig.filter_enabled();
  // Whether the filter ends up on depends on whether an add came after the last epoch change, so
  // the files are compared with the state and not with a fixed value.
  EXPECT_EQ(fs::exists(rig.context.filter_file), enabled);
  EXPECT_EQ(fs::exists(rig.context.script_file), enabled);
  if (enabled) {
    EXPECT_EQ(test::read_file(rig.context.script_file), bridge::current_snapshot(*rig.context.snapshots)->path);
  }
}

}  // namespace
