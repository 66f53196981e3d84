// A stand-in for yt-dlp, written at test time: a Python script named
// "yt-dlp" in a folder of its own, which records every call (its arguments
// and process id) and answers by behaviour.json beside it. No video site is
// ever asked anything.
//
// Behaviour (every key optional):
//   "version":  "ok" (the default: prints a version), "fail" (exit 1) or "hang"
//   "dump":     for --dump-json: {"stdout": text, "stderr": text, "exit": n,
//               "hang": bool}
//   "download": for a download:
//               {"lines": [text...]   printed one by one, flushed; "{out}" in a
//                                     line becomes the output path the -o
//                                     template gives, "{dir}" its folder
//                "line_delay": seconds between lines,
//                "write": {"source": <an MP4>, "title", "id", "ext"}: copies
//                                     the file to the template's path,
//                "hold": <file>       waits (silently) until it exists first,
//                "silent": seconds    sleeps that long without a word first,
//                "child": bool        starts a helper process (sleep) and
//                                     writes its pid to child.pid beside it,
//                "raw": base64        bytes written as they are after the lines,
//                "linger": seconds    sleeps that long silently at the end,
//                "kill_self": bool    ends by SIGKILL instead of exiting,
//                "exit": n}
#pragma once

#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::test {

class FakeYtDlp {
 public:
  struct Call {
    std::vector<std::string> arguments;
    pid_t pid = 0;
  };

  FakeYtDlp();

  // The script itself, and its folder (to put first on a PATH).
  std::filesystem::path program() const { return dir_ / "yt-dlp"; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // A path where no program is: yt-dlp missing.
  std::filesystem::path missing() const { return dir_ / "absent" / "yt-dlp"; }

  void behave(const nlohmann::json& behaviour) const;
  // Every call so far, in order.
  std::vector<Call> calls() const;
  // The calls that were downloads (neither --version nor --dump-json).
  std::vector<Call> downloads() const;

 private:
  TempDir dir_;
};

// Writes the stand-in as <folder>/yt-dlp (the folder must exist) and returns
// its path; its behaviour.json and calls.jsonl live beside it. For harnesses
// (a browser test's server) that keep the folder themselves.
std::filesystem::path write_fake_ytdlp(const std::filesystem::path& folder);

// A small real MP4 (H.264, a second of the test pattern) made with ffmpeg.
void write_small_mp4(const std::filesystem::path& path);

}  // namespace quillmarsh::test
