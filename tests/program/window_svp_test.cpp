// SVP Manager driving the window's own video player. With QUILLMARSH_ENABLE_NATIVE_SVP=1 and the player with
// frame interpolation stored, a library video plays in the page's video element, whose web process is the video
// host. SVP Manager and the web view's SVP hook are outside programs: a Python process of the test stands in for
// both. It reads the host id the page put on the element, registers its own pid as the host's, waits until the
// program names it the active host, and then talks to the control socket as SVP Manager would: pause, play, the
// interpolation filter on and off. A geometry file it writes lets the page's 720p choice pass. Screenshots of the
// badge and of the resolution menu go to build/test-output.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const std::string kVideo = "[data-testid=\"lightbox-video\"]";
const std::string kBadge = "[data-testid=\"svp-manager-badge\"]";
const std::string kResolutionButton = "[data-testid=\"svp-resolution-button\"]";
const std::string kWaitingNote = "[data-testid=\"info-video-svp-host\"]";

// The stand-in: SVP Manager and the web view's hook in one process. It answers each line the test sends on its
// standard input with one line on its standard output.
//   (start)                  writes its pid as the host's PID file, then "registered <pid>"
//   wait-active              "active" once the program's active file names the host and this pid
//   connect                  connects to the control socket: "connected"
//   geometry <six numbers>   writes the host's geometry file: "written"
//   send <json>              one request line to the socket, then the answer line it reads back (on a new
//                            connection when the program closed the old one, as SVP Manager reconnects)
constexpr const char* kStandIn = R"PY(
import json, os, socket, sys, time

hosts, host_id, control = sys.argv[1], sys.argv[2], sys.argv[3]

def write_private(path, text):
    temporary = path + ".tmp-%d" % os.getpid()
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(text)
    os.rename(temporary, path)

def connect():
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.connect(control)
    return connection, connection.makefile("r", encoding="utf-8")

def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()

write_private(os.path.join(hosts, host_id), "%d\n" % os.getpid())
say("registered %d" % os.getpid())
connection = None
reader = None
for line in sys.stdin:
    words = line.rstrip("\n").split(" ", 1)
    if words[0] == "wait-active":
        deadline = time.monotonic() + 60
        named = False
        while time.monotonic() < deadline:
            try:
                with open(os.path.join(hosts, "active")) as active:
                    lines = active.read().split("\n")
                named = lines[0] == host_id and str(os.getpid()) in lines[1:]
            except OSError:
                named = False
            if named:
                break
            time.sleep(0.02)
        say("active" if named else "not active")
    elif words[0] == "connect":
        connection, reader = connect()
        say("connected")
    elif words[0] == "geometry":
        write_private(os.path.join(hosts, host_id + ".geometry"), "\n".join(words[1].split()) + "\n")
        say("written")
    elif words[0] == "send":
        connection.sendall((words[1] + "\n").encode())
        answer = reader.readline()
        if not answer:
            # Each playback report of the page names a new host revision, and the program closes connections
            # bound to an older one at their next request: SVP Manager finds the player again and asks anew.
            connection, reader = connect()
            sys.stderr.write("reconnected\n")
            connection.sendall((words[1] + "\n").encode())
            answer = reader.readline()
        say(answer.rstrip("\n") if answer else "closed")
)PY";

class StandIn {
 public:
  StandIn(const std::filesystem::path& hosts, const std::string& host_id, const std::filesystem::path& control) {
    std::ofstream(dir_ / "stand_in.py") << kStandIn;
    util::process::Options options;
    options.argv = {"python3", (dir_ / "stand_in.py").string(), hosts.string(), host_id, control.string()};
    options.stdin_mode = util::process::Input::Pipe;
    options.stdout_mode = util::process::Output::Pipe;
    options.stderr_mode = util::process::Output::Capture;
    options.kill_on_drop = true;
    child_ = util::process::Child::spawn(options);
    input_ = child_.take_stdin();
    output_ = child_.take_stdout();
  }

  pid_t pid() const { return child_.pid(); }

  // The next line it writes; empty when none comes within `limit`.
  std::string line(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        auto text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd ready{output_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto got = ::read(output_.get(), chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Sends `request` and answers its reply line.
  std::string ask(const std::string& request, std::chrono::milliseconds limit = 60s) {
    const auto text = request + "\n";
    EXPECT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return line(limit);
  }

  // One control request: the answer as JSON (null when the line is none).
  Json send(const Json& command) { return Json::parse(ask("send " + command.dump()), nullptr, false); }

  std::string errors() const { return child_.stderr_tail(); }

 private:
  TempDir dir_;
  util::process::Child child_;
  util::UniqueFd input_;
  util::UniqueFd output_;
  std::string buffer_;
};

// The variables of a process as it started.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> variables;
  std::istringstream text(read_proc_file("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(text, entry, '\0');)
    if (const auto equals = entry.find('='); equals != std::string::npos)
      variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  return variables;
}

// The web view's process below the program, once it runs.
std::optional<pid_t> web_process_of(const ProgramRun& program) {
  for (const pid_t pid : program.descendants())
    if (read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find("WebKitWebProcess") != std::string::npos &&
        process_running(pid))
      return pid;
  return std::nullopt;
}

GdkPixbuf* grab_screen() {
  static const bool display_open = gtk_init_check(nullptr, nullptr);
  if (!display_open) return nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

bool same_picture(GdkPixbuf* a, GdkPixbuf* b) {
  if (!a || !b || gdk_pixbuf_get_byte_length(a) != gdk_pixbuf_get_byte_length(b)) return false;
  return std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), gdk_pixbuf_get_byte_length(a)) == 0;
}

// The screen once it has stopped changing (two grabs 300 ms apart agree, within 10 s), saved under the build's
// test-output folder. With `before`, first until the screen differs from it (what changed has been drawn).
void settled_screenshot(const std::string& name, GdkPixbuf* before = nullptr) {
  GdkPixbuf* last = grab_screen();
  if (!last) return;
  if (before) {
    EXPECT_TRUE(eventually(
        [&] {
          if (!same_picture(before, last)) return true;
          g_object_unref(last);
          last = grab_screen();
          return false;
        },
        10s))
        << name << ": the screen did not change";
    g_object_unref(before);
  }
  eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        GdkPixbuf* now = grab_screen();
        const bool same = same_picture(last, now);
        g_object_unref(last);
        last = now;
        return same;
      },
      10s);
  std::filesystem::create_directories(test_output_dir());
  if (last) {
    gdk_pixbuf_save(last, (test_output_dir() / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(last);
  }
}

// Whether `answer` is the control socket's success for `request_id`.
::testing::AssertionResult succeeded(const Json& answer, int request_id) {
  if (answer.is_object() && answer.value("error", "") == "success" && answer["request_id"] == request_id)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "request " << request_id << " answered " << answer.dump();
}

Json payload_of(const Json& report) {
  const auto& payload = report["payload"];
  if (payload.is_string()) return Json::parse(payload.get<std::string>(), nullptr, false);
  return payload;
}

}  // namespace

TEST(WindowSvp, SvpManagerPausesTheLightboxVideoShowsItsGraphAndAgreesTheResolution) {
  TempDir media;
  command_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=60",
                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", (media / "svp.mp4").string()},
                 120s);
  ASSERT_TRUE(std::filesystem::exists(media / "svp.mp4"));

  ProgramHome home;
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  home.set("QUILLMARSH_ENABLE_NATIVE_SVP", "1");
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
  const auto click = [&](const std::string& selector) {
    return eventually([&] { return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true; },
                      60s);
  };

  // The folder is watched and its video listed.
  const auto base = "http://127.0.0.1:" + std::to_string(program.port());
  const auto added = command_output({"curl", "-s", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json",
                                     "-d", Json{{"path", media.path().string()}}.dump(), base + "/api/directories"});
  ASSERT_EQ(Json::parse(added, nullptr, false).value("message", ""), "Directory added, initial scan queued") << added;
  ASSERT_TRUE(eventually([&] { return page.text("[data-testid=\"gallery-count\"]") == "1 item"; }, 120s))
      << page.text("[data-testid=\"gallery-count\"]");

  // Settings › Video: the player with frame interpolation is stored, and the section says what SVP Manager needs.
  for (const char* link : {"a[href=\"/settings\"]", "a[href=\"/settings/video\"]"}) ASSERT_TRUE(click(link)) << link;
  ASSERT_TRUE(eventually([&] {
    return page.run({{"kind", "choose"}, {"selector", "[data-testid=\"video-player-mode\"]"}, {"value", "native_svp"}})
               .value("value", Json()) == true;
  }, 60s));
  EXPECT_TRUE(eventually([&] {
    return page.text("[data-testid=\"video-player-svp-note\"]") ==
           "SVP Manager can pause and interpolate videos in this window when the program runs with "
           "QUILLMARSH_ENABLE_NATIVE_SVP=1 and the web view's SVP hook is installed.";
  }, 30s)) << page.text("[data-testid=\"video-player-svp-note\"]");
  ProgramApi api(program.port());
  ASSERT_TRUE(eventually([&] {
    return api.call("GET", "/api/settings/video-playback").value("desktop_player_mode", "") == "native_svp";
  }, 30s));

  // The video opens in the lightbox and takes a lease; its element carries the host id.
  ASSERT_TRUE(click("a[href=\"/\"]"));
  ASSERT_TRUE(click("[data-testid=\"gallery-tile\"][data-filename=\"svp.mp4\"]"));
  const auto leased = page.wait_call("acquire_svp_video_host_epoch", [](const Json& c) {
    return c["reply"].value("ok", false);
  }, 60s);
  ASSERT_TRUE(leased.is_object()) << program.output();
  // The program answers the epoch; the page names the host.
  ASSERT_TRUE(leased["reply"]["value"].is_number_unsigned()) << leased.dump();
  const auto epoch = leased["reply"]["value"].get<std::uint64_t>();
  EXPECT_EQ(epoch, 1u);
  Json attribute;
  ASSERT_TRUE(eventually([&] {
    attribute = page.run({{"kind", "attribute"}, {"selector", kVideo}, {"name", "data-svp-host-id"}}).value("value", Json());
    return attribute.is_string() && attribute.get<std::string>().starts_with("quillmarsh-svp-host-");
  }, 30s)) << attribute.dump();
  const auto host_id = attribute.get<std::string>();
  // The window's own player is not asked: the page's element plays it.
  EXPECT_TRUE(page.calls("native_video_open").empty());

  // It plays. Muted: a click from a script is no user gesture, so the web view would refuse to start sound.
  const auto video = [&] { return page.run({{"kind", "media"}, {"selector", kVideo}, {"muted", true}}).value("value", Json()); };
  const auto advancing = [&](bool play) {
    Json first, state;
    const bool moved = eventually(
        [&] {
          state = page.run({{"kind", "media"}, {"selector", kVideo}, {"play", play}, {"muted", true}}).value("value", Json());
          if (!state.is_object() || state["paused"] == true) return false;
          if (!first.is_object()) first = state;
          return state["currentTime"].get<double>() > first["currentTime"].get<double>() + 0.5;
        },
        60s);
    return ::testing::AssertionResult(moved) << state.dump();
  };
  ASSERT_TRUE(advancing(true)) << program.output();

  // No host has registered yet: the info panel says the player waits for it.
  ASSERT_TRUE(click("[data-testid=\"lightbox-info\"]"));
  EXPECT_TRUE(eventually([&] { return page.text(kWaitingNote) == "SVP Manager: waiting for the video host"; }, 30s))
      << page.text(kWaitingNote);

  // The web process was started with the control socket's path, in the private video-hosts directory.
  std::optional<pid_t> web;
  ASSERT_TRUE(eventually([&] { return (web = web_process_of(program)).has_value(); }, 30s));
  const auto variables = environment_of(*web);
  ASSERT_TRUE(variables.contains("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2")) << "web process " << *web;
  ASSERT_TRUE(variables.contains("QUILLMARSH_MPV_CONTROL_HOST_ROOT"));
  const std::filesystem::path control = variables.at("QUILLMARSH_MPV_CONTROL_UPSTREAM_V2");
  const std::filesystem::path hosts = variables.at("QUILLMARSH_MPV_CONTROL_HOST_ROOT");
  EXPECT_EQ(control, hosts / "mpv-control");
  EXPECT_TRUE(program.wait_output("[SVPManager] MPV-compatible control backend listening on " + control.string(), 30s))
      << program.output();

  // The stand-in registers; the page's next report makes it the active host and the note goes.
  StandIn host(hosts, host_id, control);
  ASSERT_EQ(host.line(), "registered " + std::to_string(host.pid())) << host.errors();
  ASSERT_EQ(host.ask("wait-active"), "active") << host.errors() << "\n" << program.output();
  EXPECT_TRUE(eventually([&] { return page.text(kWaitingNote).is_null(); }, 30s)) << page.text(kWaitingNote);
  // The panel closes again: the screenshots show the player over the whole stage.
  ASSERT_TRUE(click("[data-testid=\"lightbox-info\"]"));
  ASSERT_EQ(host.ask("connect"), "connected") << host.errors();

  // SVP Manager's pause button pauses the video, and its play button plays it again.
  EXPECT_TRUE(succeeded(host.send({{"command", {"set_property", "pause", true}}, {"request_id", 1}}), 1));
  Json state;
  EXPECT_TRUE(eventually_is(video, [](const Json& s) { return s.is_object() && s["paused"] == true; }, 30s, &state));
  const auto paused_event = page.wait_event("svp-manager-set-paused", [](const Json&) { return true; }, 10s);
  const auto paused = paused_event.is_object() ? payload_of(paused_event) : Json();
  EXPECT_EQ(paused.value("hostId", ""), host_id) << paused_event.dump();
  EXPECT_EQ(paused.value("paused", false), true) << paused_event.dump();
  EXPECT_TRUE(succeeded(host.send({{"command", {"set_property", "pause", false}}, {"request_id", 2}}), 2));
  EXPECT_TRUE(advancing(false)) << program.output();

  // Its interpolation on: the badge names the graph.
  TempDir scripts;
  const auto script = scripts / "manager.vpy";
  std::ofstream(script) << "import vapoursynth as vs\n# rate:{num:5,den:2}\n";
  EXPECT_TRUE(
      succeeded(host.send({{"command", {"vf", "add", "@svp:vapoursynth=" + script.string() + ":4:25"}}, {"request_id", 3}}), 3));
  EXPECT_TRUE(eventually([&] { return page.text(kBadge) == "SVP Manager · graph 1"; }, 30s))
      << page.text(kBadge).dump() << "\n" << program.output();

  // Paused for still pictures: the badge, then the resolution menu.
  EXPECT_TRUE(succeeded(host.send({{"command", {"set_property", "pause", true}}, {"request_id", 4}}), 4));
  EXPECT_TRUE(eventually_is(video, [](const Json& s) { return s.is_object() && s["paused"] == true; }, 30s, &state));
  settled_screenshot("svp-manager-badge.png");

  // 720p: the scaler's geometry for the first resolution revision of this epoch lets it pass.
  ASSERT_EQ(host.ask("geometry " + std::to_string(epoch) + " 1 1920 1080 1280 720"), "written");
  GdkPixbuf* closed = grab_screen();
  ASSERT_TRUE(click(kResolutionButton));
  ASSERT_TRUE(eventually([&] { return !page.text("[data-testid=\"svp-resolution-menu\"]").is_null(); }, 30s));
  settled_screenshot("svp-resolution-menu.png", closed);
  ASSERT_TRUE(click("[data-testid=\"svp-resolution-720p\"]"));
  const auto verified = page.wait_call("verify_local_video_resolution", [](const Json& c) {
    return c["reply"].value("ok", false);
  }, 30s);
  EXPECT_EQ(verified.is_object() ? verified["args"]["update"] : Json(),
            Json({{"hostId", host_id}, {"hostEpoch", epoch}, {"hostRevision", 1},
                  {"bounds", {{"maxWidth", 1280}, {"maxHeight", 720}}}}))
      << verified.dump();
  const auto reported = page.wait_call("update_svp_manager_playback", [](const Json& c) {
    return c["args"]["update"].value("resizeRevision", 0) == 1;
  }, 30s);
  EXPECT_EQ(reported.is_object() ? reported["reply"] : Json(), Json({{"ok", true}, {"value", nullptr}})) << reported.dump();
  EXPECT_EQ(page.text(kResolutionButton), "Resolution: 720p");
  EXPECT_TRUE(page.text("[data-testid=\"toast\"]").is_null()) << page.text("[data-testid=\"toast\"]");

  // Its interpolation off: the badge goes.
  EXPECT_TRUE(succeeded(host.send({{"command", {"vf", "del", "@svp"}}, {"request_id", 5}}), 5));
  EXPECT_TRUE(eventually([&] { return page.text(kBadge).is_null(); }, 30s)) << page.text(kBadge).dump();

  // Closing the lightbox tells the program the host plays nothing.
  ASSERT_TRUE(click("[data-testid=\"lightbox-close\"]"));
  const auto left = page.wait_call("update_svp_manager_playback", [](const Json& c) {
    return c["args"]["update"].value("enabled", true) == false;
  }, 30s);
  EXPECT_EQ(left.is_object() ? left["reply"].value("ok", false) : false, true) << left.dump();

  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}
