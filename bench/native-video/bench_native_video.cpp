// The native player through the real program (with the tests' switch QUILLMARSH_TEST_NATIVE_RENDERER=1), on the
// X server of bench/native-video/run (Xvfb, Mesa's llvmpipe), against two peers measured in the same run:
//
//   clips: 60-second H.264 clips made here with ffmpeg (1280x720 at 30 fps and 1920x1080 at 60 fps, a moving
//   test pattern), each played from its start
//
//   (1) native: the clip opened with native_video_open through the page's bridge and placed with
//       native_video_set_viewport (at most 1280x720); from 2 s of playback to 3 s before the end it reads the
//       diagnostics events the page receives (each second): frames presented (shm_frames_draw_completed, as
//       the diagnostics' draw_completed_frames), dropped frames (the program's discards plus the helper's own
//       drops), the queue latency (shm_queue_latency_us) p50 and p99 over those reports; the time from
//       native_video_open to the `native_video` snapshot; the CPU time of the program and of the helper;
//   (2) web: the same clip in the window's own web player (the library's lightbox), frames presented and
//       dropped from getVideoPlaybackQuality() through the page, CPU time of the web view's processes (and of
//       the program, which serves the file);
//   (3) the helper alone: the real helper driven by this process's own session at normal speed, every frame
//       released at once (bench/native-video-session's decode floor, in real time): frames and its CPU time.
//
//   quillmarsh_bench_native_video <work folder> [720p30|1080p60...]
//
// Goals, at 720p30: at least 95 % of the source frames presented, and native CPU (program plus helper) no higher
// than the web player's (its web processes plus the program). A missed goal prints "OVER" and makes the exit
// status 1; a figure that cannot be measured says why and fails too. llvmpipe figures are not GPU figures.
#include "native_video/helper_session.h"
#include "program/page_control.h"
#include "program/program_run.h"
#include "support/processes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace hp = quillmarsh::native_video::helper_process;
namespace nv = quillmarsh::native_video;
using namespace quillmarsh::test;
using namespace std::chrono_literals;

namespace {

bool missed = false;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time (user plus system) a process has used so far, in seconds; 0 for one that is gone.
double cpu_seconds(pid_t pid) {
  const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  if (values.size() < 13) return 0;
  return (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string command_line(pid_t pid) { return read_proc_file("/proc/" + std::to_string(pid) + "/cmdline"); }

std::vector<pid_t> descendants_named(const ProgramRun& program, const std::string& fragment) {
  std::vector<pid_t> found;
  for (const pid_t pid : program.descendants())
    if (command_line(pid).find(fragment) != std::string::npos && process_running(pid)) found.push_back(pid);
  return found;
}

double cpu_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (const pid_t pid : pids) total += cpu_seconds(pid);
  return total;
}

// The CPU seconds of the processes named so, per process, at one moment.
std::map<pid_t, double> cpu_by_process(const ProgramRun& program, const std::string& fragment) {
  std::map<pid_t, double> found;
  for (const pid_t pid : descendants_named(program, fragment)) found[pid] = cpu_seconds(pid);
  return found;
}

// What the processes alive at `end` used since `start` (those started meanwhile count from zero).
double cpu_between(const std::map<pid_t, double>& start, const std::map<pid_t, double>& end) {
  double total = 0;
  for (const auto& [pid, seconds] : end) {
    const auto before = start.find(pid);
    total += std::max(0.0, seconds - (before == start.end() ? 0.0 : before->second));
  }
  return total;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

Json payload_of(const Json& report) {
  const auto& payload = report["payload"];
  if (payload.is_string()) return Json::parse(payload.get<std::string>(), nullptr, false);
  return payload;
}

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Clip {
  std::string name;
  int width, height, fps;
  fs::path path;
};

bool make_clip(Clip& clip, const fs::path& work, int seconds) {
  clip.path = work / (clip.name + "-" + std::to_string(seconds) + "s.mp4");
  if (fs::exists(clip.path)) return true;
  const auto size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
  const auto made = quillmarsh::util::process::run(quillmarsh::util::process::Options{
      .argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=" + size + ":rate=" + std::to_string(clip.fps) + ":duration=" + std::to_string(seconds),
               "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v", "libx264", "-preset",
               "veryfast", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range",
               "tv", "-movflags", "+faststart", clip.path.string() + ".part.mp4"},
      .timeout = std::chrono::seconds(600)});
  if (!made.success()) {
    std::cout << "  not measured: ffmpeg could not make the clip: " << made.err << "\n";
    return false;
  }
  fs::rename(clip.path.string() + ".part.mp4", clip.path);
  return true;
}

// One program run in its own home, its page driven from here.
struct Program {
  ProgramHome home;
  PageControl page;
  std::unique_ptr<ProgramRun> run;

  bool start() {
    home.set("QUILLMARSH_TEST_NATIVE_RENDERER", "1");
    home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
    run = std::make_unique<ProgramRun>(home);
    if (page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s).is_null()) {
      std::cout << "  not measured: the page did not load\n" << run->output();
      return false;
    }
    page.wait_call("native_video_set_desktop_player_mode", [](const Json&) { return true; }, 60s);
    return true;
  }
  void stop() {
    page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
    run->wait_exit(30s);
  }
};

struct Measured {
  bool ok = false;
  double seconds = 0;        // wall clock of the window
  double played = 0;         // media seconds played in it
  double presented = 0;      // frames presented in it
  double dropped = 0;        // frames dropped in it
  double cpu = 0;            // the measured processes' CPU seconds in it
  double cpu_program = 0;    // of those, the program's
  double cpu_helper = 0;     // of those, the helper's (native) or web processes' (web)
  double open_ms = -1;       // native_video_open to the native_video snapshot
  std::vector<double> latency_ms;
};

// The last snapshot position of `generation` (native), from the page's events.
double native_position(PageControl& page, std::uint64_t generation) {
  double position = -1;
  for (const auto& r : page.events("native-video-snapshot")) {
    const auto s = payload_of(r);
    if (s.is_object() && s.value("generation", std::uint64_t{0}) == generation && s["playback"].is_object())
      position = s["playback"].value("position", position);
  }
  return position;
}

// The diagnostics reports of `generation` received so far.
std::vector<Json> diagnostics_of(PageControl& page, std::uint64_t generation) {
  std::vector<Json> found;
  for (const auto& r : page.events("native-video-event")) {
    const auto e = payload_of(r);
    if (e.is_object() && e.value("type", "") == "diagnostics" && e.value("generation", std::uint64_t{0}) == generation)
      found.push_back(e);
  }
  return found;
}

double number(const Json& value, const char* key) {
  return value.contains(key) && value[key].is_number() ? value[key].get<double>() : 0.0;
}

Measured measure_native(const Clip& clip, int seconds) {
  Measured m;
  Program program;
  if (!program.start()) return m;
  auto& page = program.page;
  const auto mode = page.invoke("native_video_set_desktop_player_mode", {{"mode", "native"}});
  if (!mode["value"].value("native_renderer_available", false)) {
    std::cout << "  not measured: the switch did not open the native path: " << mode.dump() << "\n";
    program.stop();
    return m;
  }
  const int width = std::min(clip.width, 1280), height = std::min(clip.height, 720);
  const auto opened_at = std::chrono::steady_clock::now();
  const auto opened =
      page.invoke("native_video_open", {{"itemId", 1}, {"path", clip.path.string()}, {"resumePosition", 0}}, 60s);
  const auto generation = opened["value"].value("generation", std::uint64_t{0});
  if (opened["value"].value("presentation", "") != "preparing_native") {
    std::cout << "  not measured: native_video_open answered " << opened.dump() << "\n";
    program.stop();
    return m;
  }
  page.invoke("native_video_set_viewport",
              {{"request", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"visible", true}}}});
  const auto shown = page.wait_event("native-video-snapshot", [&](const Json& r) {
    const auto s = payload_of(r);
    return s.value("generation", std::uint64_t{0}) == generation && s.value("presentation", "") == "native_video";
  }, 30s);
  if (shown.is_null()) {
    std::cout << "  not measured: no native_video snapshot within 30 s\n" << program.run->output();
    program.stop();
    return m;
  }
  m.open_ms = seconds_since(opened_at) * 1000.0;

  const auto reached = [&](double at) {
    return wait_until([&] { return native_position(page, generation) >= at; }, std::chrono::seconds(seconds + 30));
  };
  if (!reached(2.0)) {
    std::cout << "  not measured: native playback did not reach 2 s\n";
    program.stop();
    return m;
  }
  const auto helpers = descendants_named(*program.run, "quillmarsh-native-video");
  const std::size_t diagnostics_before = diagnostics_of(page, generation).size();
  // The window starts at a diagnostics report, so that the counters are read at its edges.
  wait_until([&] { return diagnostics_of(page, generation).size() > diagnostics_before; }, 5s);
  auto reports = diagnostics_of(page, generation);
  if (reports.empty()) {
    std::cout << "  not measured: no diagnostics reports reached the page\n";
    program.stop();
    return m;
  }
  const Json first = reports.back();
  const std::size_t first_index = reports.size() - 1;
  const double position_start = native_position(page, generation);
  const double program_start = cpu_seconds(program.run->pid()), helper_start = cpu_of(helpers);
  const auto start = std::chrono::steady_clock::now();

  if (!reached(seconds - 3.0)) std::cout << "  (playback did not reach " << seconds - 3 << " s)\n";
  const std::size_t count = diagnostics_of(page, generation).size();
  wait_until([&] { return diagnostics_of(page, generation).size() > count; }, 5s);
  reports = diagnostics_of(page, generation);
  const Json last = reports.back();
  m.seconds = seconds_since(start);
  m.played = native_position(page, generation) - position_start;
  m.cpu_program = cpu_seconds(program.run->pid()) - program_start;
  m.cpu_helper = cpu_of(helpers) - helper_start;
  m.cpu = m.cpu_program + m.cpu_helper;
  m.presented = number(last, "draw_completed_frames") - number(first, "draw_completed_frames");
  m.dropped = number(last, "dropped_frames") - number(first, "dropped_frames");
  for (std::size_t i = first_index; i < reports.size(); ++i)
    if (reports[i].contains("queue_latency_ms") && reports[i]["queue_latency_ms"].is_number())
      m.latency_ms.push_back(reports[i]["queue_latency_ms"].get<double>());
  m.ok = m.played > 0;
  program.stop();
  return m;
}

Measured measure_web(const Clip& clip, int seconds) {
  Measured m;
  Program program;
  if (!program.start()) return m;
  auto& page = program.page;
  const auto folder = clip.path.parent_path() / ("library-" + clip.name);
  fs::create_directories(folder);
  const auto file = folder / clip.path.filename();
  if (!fs::exists(file)) fs::copy_file(clip.path, file);
  ProgramApi api(program.run->port());
  api.call("POST", "/api/directories", {{"path", folder.string()}});
  const std::string tile = "[data-testid=\"gallery-tile\"][data-filename=\"" + file.filename().string() + "\"]";
  const bool clicked = wait_until([&] {
    const auto answer = page.run({{"kind", "click"}, {"selector", tile}}, 10s);
    return answer.is_object() && answer.value("value", Json()) == true;
  }, 120s);
  if (!clicked) {
    std::cout << "  not measured: the clip's tile did not show\n";
    program.stop();
    return m;
  }
  const std::string video = "[data-testid=\"lightbox-video\"]";
  Json quality;
  // Asked twice a second: the page answers between its frames, and a flood of questions would cost it frames.
  const auto sample = [&] {
    std::this_thread::sleep_for(500ms);
    const auto played = page.run({{"kind", "media"}, {"selector", video}, {"play", true}, {"muted", true}}, 10s);
    const auto answer = page.run({{"kind", "quality"}, {"selector", video}}, 10s);
    if (!played.is_object() || !answer.is_object()) return false;
    quality = answer.value("value", Json());
    return quality.is_object();
  };
  const auto reached = [&](double at) {
    return wait_until([&] { return sample() && quality.value("currentTime", 0.0) >= at; },
                      std::chrono::seconds(seconds + 60));
  };
  if (!reached(2.0)) {
    std::cout << "  not measured: the page's player did not reach 2 s: " << quality.dump() << "\n";
    program.stop();
    return m;
  }
  const auto web_start = cpu_by_process(*program.run, "WebKit");
  const Json first = quality;
  const double program_start = cpu_seconds(program.run->pid());
  const auto start = std::chrono::steady_clock::now();
  if (!reached(seconds - 3.0)) std::cout << "  (playback did not reach " << seconds - 3 << " s)\n";
  const Json last = quality;
  m.seconds = seconds_since(start);
  m.played = last.value("currentTime", 0.0) - first.value("currentTime", 0.0);
  m.cpu_program = cpu_seconds(program.run->pid()) - program_start;
  m.cpu_helper = cpu_between(web_start, cpu_by_process(*program.run, "WebKit"));
  m.cpu = m.cpu_program + m.cpu_helper;
  const double total = number(last, "total") - number(first, "total");
  m.dropped = number(last, "dropped") - number(first, "dropped");
  m.presented = total - m.dropped;
  m.ok = m.played > 0;
  program.stop();
  return m;
}

pid_t helper_child_of_self() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && command_line(std::stoi(name)).find("quillmarsh-native-video") != std::string::npos)
      return std::stoi(name);
  }
  return 0;
}

Measured measure_helper_alone(const Clip& clip, const fs::path& helper, int seconds) {
  Measured m;
  if (!fs::exists(helper)) {
    std::cout << "  not measured: needs the helper program, built as " << helper.string() << "\n";
    return m;
  }
  auto [message_sender, message_receiver] = nv::make_channel<hp::HelperSessionMessage>();
  auto [output_sender, output_receiver] = nv::make_channel<hp::HelperOutput>();
  auto reply = nv::make_reply_channel();
  std::thread session([sender = std::move(reply.sender), receiver = std::move(message_receiver),
                       outputs = std::move(output_sender), path = helper.string()]() mutable {
    hp::run_helper_session(std::move(sender), std::move(receiver), std::move(outputs), path, false);
  });
  auto got = nv::recv_reply_timeout(reply.receiver, 20s);
  if (!got.ok() || !got.value().ok()) {
    std::cout << "  not measured: the helper session did not start\n";
    message_sender.reset();
    session.join();
    return m;
  }
  const pid_t child = helper_child_of_self();
  message_sender.send(hp::session_message::Command{hp::command::OpenMedia{1, 1, clip.path.string(), 0.0, true}});
  double position = 0, start_position = 0, cpu_start = 0;
  std::size_t frames = 0, frames_start = 0;
  bool started = false, ended = false;
  std::chrono::steady_clock::time_point start;
  const auto began = std::chrono::steady_clock::now();
  while (!ended && seconds_since(began) < seconds + 60) {
    auto next = output_receiver.recv_timeout(1s);
    auto* output = std::get_if<hp::HelperOutput>(&next);
    if (output == nullptr) {
      if (std::get<nv::RecvError>(next) == nv::RecvError::Closed) break;
      continue;
    }
    if (auto* surface = std::get_if<hp::helper_output::Surface>(output)) {
      if (auto* ready = std::get_if<nv::surface_channel::FrameReady>(&surface->message)) {
        ++frames;
        message_sender.send(hp::session_message::ReleaseFrame{
            {ready->frame.generation, ready->frame.buffer_id, ready->frame.sequence}});
      }
    } else if (auto* event = std::get_if<hp::helper_output::Event>(output)) {
      if (auto* playback = std::get_if<hp::event::PlaybackState>(&event->event)) position = playback->position;
      if (std::holds_alternative<hp::event::PlaybackEnded>(event->event)) ended = true;
      if (auto* fatal = std::get_if<hp::event::FatalError>(&event->event)) {
        std::cout << "  helper failed: " << fatal->message << "\n";
        break;
      }
    } else {
      break;
    }
    if (!started && position >= 2.0) {
      started = true;
      start = std::chrono::steady_clock::now();
      start_position = position;
      frames_start = frames;
      cpu_start = cpu_seconds(child);
    }
    if (started && position >= seconds - 3.0) break;
  }
  if (started) {
    m.seconds = seconds_since(start);
    m.played = position - start_position;
    m.presented = static_cast<double>(frames - frames_start);
    m.cpu = m.cpu_helper = cpu_seconds(child) - cpu_start;
    m.ok = m.played > 0;
  } else {
    std::cout << "  not measured: the helper did not play to 2 s\n";
  }
  message_sender.reset();
  session.join();
  return m;
}

void print(const char* label, const Measured& m, int fps, const char* cpu_parts) {
  if (!m.ok) {
    std::printf("  %-12s not measured\n", label);
    return;
  }
  const double source = m.played * fps;
  std::printf("  %-12s %6.1f frames/s presented (%5.1f %% of %.0f source frames in %.1f s played), %5.0f dropped; "
              "CPU %5.1f %% of one core (%s)\n",
              label, m.presented / m.seconds, 100.0 * m.presented / std::max(source, 1.0), source, m.played, m.dropped,
              100.0 * m.cpu / m.seconds, cpu_parts);
}

void run_clip(Clip clip, const fs::path& work, const fs::path& helper, int seconds) {
  std::cout << clip.name << " (" << clip.width << "x" << clip.height << " at " << clip.fps << " fps, H.264, "
            << seconds << " s)\n";
  if (!make_clip(clip, work, seconds)) {
    missed = true;
    return;
  }
  // Each figure is printed as soon as it is measured.
  const auto native = measure_native(clip, seconds);
  char parts[160];
  std::snprintf(parts, sizeof parts, "program %.1f %%, helper %.1f %%", 100.0 * native.cpu_program / std::max(native.seconds, 1e-9),
                100.0 * native.cpu_helper / std::max(native.seconds, 1e-9));
  print("native", native, clip.fps, parts);
  if (native.ok) {
    std::printf("  %-12s queue latency p50 %.3f ms, p99 %.3f ms (%zu reports); open to native_video %.0f ms\n", "",
                percentile(native.latency_ms, 0.5), percentile(native.latency_ms, 0.99), native.latency_ms.size(),
                native.open_ms);
  }
  std::fflush(stdout);
  const auto web = measure_web(clip, seconds);
  const auto alone = measure_helper_alone(clip, helper, seconds);
  std::snprintf(parts, sizeof parts, "web processes %.1f %%, program %.1f %%", 100.0 * web.cpu_helper / std::max(web.seconds, 1e-9),
                100.0 * web.cpu_program / std::max(web.seconds, 1e-9));
  print("web player", web, clip.fps, parts);
  print("helper alone", alone, clip.fps, "the helper");
  const auto rate = [](const Measured& m) { return m.cpu / std::max(m.seconds, 1e-9); };
  if (native.ok && web.ok)
    std::printf("  ratios: native/web CPU %.2fx, native/web frames presented %.2fx\n", rate(native) / rate(web),
                (native.presented / native.seconds) / std::max(web.presented / web.seconds, 1e-9));
  if (native.ok && alone.ok)
    std::printf("  ratios: native/helper-alone CPU %.2fx (the presentation's cost over decoding)\n",
                rate(native) / std::max(rate(alone), 1e-9));

  if (clip.name != "720p30") return;
  if (!native.ok || !web.ok) {
    std::cout << "  goals at 720p30: not measured: OVER\n";
    missed = true;
    return;
  }
  const double share = native.presented / std::max(native.played * clip.fps, 1.0);
  const bool frames_ok = share >= 0.95;
  const bool cpu_ok = rate(native) <= rate(web);
  std::printf("  goal: at least 95 %% of the source frames presented: %.1f %% %s\n", 100.0 * share,
              frames_ok ? "met" : "OVER");
  std::printf("  goal: native CPU no higher than the web player's: %.1f %% against %.1f %% %s\n", 100.0 * rate(native),
              100.0 * rate(web), cpu_ok ? "met" : "OVER");
  if (!frames_ok || !cpu_ok) missed = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quillmarsh_bench_native_video <work folder> [720p30|1080p60...]\n";
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::cerr << "bench/native-video: no DISPLAY; run it through bench/native-video/run\n";
    return 2;
  }
  const fs::path work = argv[1];
  fs::create_directories(work);
  const std::vector<std::string> chosen(argv + 2, argv + argc);
  const auto wanted = [&](const std::string& name) {
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
  };
  const int seconds = std::getenv("BENCH_SECONDS") ? std::max(10, std::atoi(std::getenv("BENCH_SECONDS"))) : 60;
  const auto helper = program_binary().parent_path() / "quillmarsh-native-video";
  std::cout << "native player through the real program (llvmpipe figures, not GPU figures)\n";
  if (wanted("720p30")) run_clip({"720p30", 1280, 720, 30, {}}, work, helper, seconds);
  if (wanted("1080p60")) run_clip({"1080p60", 1920, 1080, 60, {}}, work, helper, seconds);
  return missed ? 1 : 0;
}
