/*
 * Puts a Python program named yt-dlp into a folder and steers it through files beside it. Each run
 * of the program appends its arguments and process id to calls.jsonl, then reads behaviour.json to
 * decide what to print, write and exit with. Tests set the behaviour before the run it is meant
 * for and read the calls back afterwards. A separate helper has ffmpeg make a short real video.
 */
#include "support/fake_ytdlp.h"

#include "util/process.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmarsh::test {

namespace {

// The call is logged before the behaviour is read, so a run that hangs or fails still shows. A
// download waits for the `hold` file to exist, sleeps, may start a helper process, prints its
// lines and only then copies the source to the output path. With an empty `write.title` and
// `write.ext` left out, "%(title)s.%(ext)s" becomes ".mp4"; with both left out it becomes "T.mp4".
// A reader that closes the pipe early stops only the printing: the copy and the exit code still
// follow.
constexpr const char* SCRIPT = R"PY(#!/usr/bin/python3
import base64, json, os, shutil, signal, subprocess, sys, time

here = os.path.dirname(os.path.realpath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps({"arguments": args, "pid": os.getpid()}) + "\n")
try:
    with open(os.path.join(here, "behaviour.json")) as f:
        behaviour = json.load(f)
except FileNotFoundError:
    behaviour = {}

def hang():
    while True:
        time.sleep(60)

if args == ["--version"]:
    mode = behaviour.get("version", "ok")
    if mode == "hang":
        hang()
    if mode == "fail":
        sys.exit(1)
    print("2025.01.01")
    sys.exit(0)

if "--dump-json" in args:
    dump = behaviour.get("dump", {})
    if dump.get("hang"):
        hang()
    sys.stdout.write(dump.get("stdout", ""))
    sys.stderr.write(dump.get("stderr", ""))
    sys.exit(dump.get("exit", 0))

download = behaviour.get("download", {})
template = args[args.index("-o") + 1] if "-o" in args else ""
hold = download.get("hold")
while hold and not os.path.exists(hold):
    time.sleep(0.02)
time.sleep(download.get("silent", 0))
if download.get("child"):
    helper = subprocess.Popen(["sleep", "300"])
    with open(os.path.join(here, "child.pid.tmp"), "w") as f:
        f.write(str(helper.pid))
    os.rename(os.path.join(here, "child.pid.tmp"), os.path.join(here, "child.pid"))
write = download.get("write")
out = template
if write:
    out = (template.replace("%(title)s", write.get("title", "T"))
           .replace("%(id)s", write.get("id", "w"))
           .replace("%(ext)s", write.get("ext", "mp4")))
try:
    for i, line in enumerate(download.get("lines", [])):
        if i:
            time.sleep(download.get("line_delay", 0))
        sys.stdout.write(line.replace("{out}", out).replace("{dir}", os.path.dirname(template)) + "\n")
        sys.stdout.flush()
    if "raw" in download:
        sys.stdout.buffer.write(base64.b64decode(download["raw"]))
        sys.stdout.flush()
except BrokenPipeError:
    pass
if write:
    shutil.copyfile(write["source"], out)
time.sleep(download.get("linger", 0))
if download.get("kill_self"):
    os.kill(os.getpid(), signal.SIGKILL)
os._exit(download.get("exit", 0))
)PY";

}  // namespace

std::filesystem::path write_fake_ytdlp(const std::filesystem::path& folder) {
  const auto program = folder / "yt-dlp";
  write_file(program, SCRIPT);
  // The program is started directly through its first line, which needs the execute bit.
  if (::chmod(program.c_str(), 0755) != 0) throw std::runtime_error("chmod of the fake yt-dlp failed");
  return program;
}

FakeYtDlp::FakeYtDlp() { write_fake_ytdlp(dir_.path()); }

// Replaces the whole behaviour, so keys left out return to the script's defaults: after
// {"download": {"exit": 1}} a version check succeeds again, even if it was set to fail before.
void FakeYtDlp::behave(const nlohmann::json& behaviour) const {
  // Written whole and renamed: a call that starts meanwhile reads the old or the new one.
  const auto staged = dir_ / "behaviour.json.tmp";
  write_file(staged, behaviour.dump());
  std::filesystem::rename(staged, dir_ / "behaviour.json");
}

std::vector<FakeYtDlp::Call> FakeYtDlp::calls() const {
  std::vector<Call> calls;
  std::ifstream in(dir_ / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    // The last argument makes bad JSON come back as a discarded value instead of an exception.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    // A line being written as this reads it is taken at the next look.
    if (parsed.is_discarded()) break;
    calls.push_back({parsed["arguments"].get<std::vector<std::string>>(), parsed["pid"].get<pid_t>()});
  }
  return calls;
}

std::vector<FakeYtDlp::Call> FakeYtDlp::downloads() const {
  std::vector<Call> found;
  for (auto& call : calls()) {
    const auto& a = call.arguments;
    // Mirrors the script's own branches: "--version" counts as a check only when it is the sole
    // argument, "--dump-json" wherever it stands. A call with "-o", "x" and "--version" is
    // therefore listed as a download.
    const bool check = a == std::vector<std::string>{"--version"} ||
                       std::find(a.begin(), a.end(), "--dump-json") != a.end();
    if (!check) found.push_back(std::move(call));
  }
  return found;
}

void write_small_mp4(const std::filesystem::path& path) {
  // Makes one second of test picture at 24 frames a second, so 24 frames of 160x120, and
  // overwrites an existing file. It needs an ffmpeg built with libx264.
  const auto made = util::process::run({.argv = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                                 "testsrc=size=160x120:rate=24:duration=1", "-c:v", "libx264",
                                                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()}});
  if (!made.success()) throw std::runtime_error("ffmpeg could not make " + path.string() + ": " + made.err);
}

}  // namespace quillmarsh::test
