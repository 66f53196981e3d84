/*
 * Covers the file side of the add-ons: where their folders and flags lie, how compiled sidecar
 * sources are found and written out, and which Python and packages a sidecar gets. Writing a
 * sidecar file and checking the interpreter return an error text, or nothing on success; an
 * unusable state flag reads as disabled, and unusable tagger settings keep their defaults. The
 * interpreter check runs a version query directly or through the install gate, and both ways end
 * in the same verdict.
 */
#include "addons/files.h"

#include "util/log.h"
#include "util/private_file.h"
#include "util/process.h"
#include "util/strict_json.h"
#include "util/text.h"

#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillmarsh::addons {
namespace {

const char* const LOG_TARGET = "quillmarsh_lib::addons::manager";

// One row of the table generated from src/addons/sidecars at build time.
struct CompiledSidecarFile {
  const char* addon_id;
  const char* name;
  const unsigned char* bytes;
  std::size_t size;
};

#include "sidecar_files.inc"

// state.json is a flag of a few bytes: anything much larger is not ours.
constexpr std::size_t STATE_FILE_LIMIT = 64 * 1024;
constexpr std::size_t STATE_JSON_DEPTH = 16;

constexpr unsigned TAGGER_MIN_MINOR = 10;
constexpr unsigned TAGGER_MAX_MINOR = 13;

// An unsigned 8-bit decimal: digits only after one optional "+", at least
// one digit, at most 255.
std::optional<unsigned> parse_version_part(std::string_view text) {
  // One sign is dropped, so "+3" reads as 3 while "++3" and a lone "+" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value at 255 or less before the next multiplication, so
    // a long run of digits cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t word_start = -1;
  while (i < length) {
    // U8_NEXT moves i past the character, so its first byte is kept here: that is where a word
    // ends or begins.
    std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word_start >= 0) {
      words.push_back(text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(at - word_start)));
      word_start = -1;
    } else if (!space && word_start < 0) {
      word_start = at;
    }
  }
  // Text that ends without white space leaves its last word open. The views point into `text`, so
  // it must outlive them.
  if (word_start >= 0) words.push_back(text.substr(static_cast<std::size_t>(word_start)));
  return words;
}

}  // namespace

std::filesystem::path addon_dir(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / "addons" / std::string(id);
}
std::filesystem::path addon_venv_dir(const std::filesystem::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "venv";
}
std::filesystem::path venv_python(const std::filesystem::path& venv_dir) { return venv_dir / "bin" / "python"; }
std::filesystem::path addon_marker_path(const std::filesystem::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "installed.json";
}
std::filesystem::path addon_state_path(const std::filesystem::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "state.json";
}

const SidecarFileSets& compiled_sidecar_files() {
  // Built once, on the first call, and not changed afterwards, so spans into it stay valid for the
  // rest of the run.
  static const SidecarFileSets sets = [] {
    SidecarFileSets built;
    for (const CompiledSidecarFile& file : COMPILED_SIDECAR_FILES) {
      if (file.addon_id == nullptr) continue;  // the terminator of an empty table
      built[file.addon_id].push_back(
          SidecarFile{file.name, std::string(reinterpret_cast<const char*>(file.bytes), file.size)});
    }
    return built;
  }();
  return sets;
}

std::span<const SidecarFile> embedded_sidecar_files(std::string_view id, const SidecarFileSets& sets) {
  auto found = sets.find(id);
  if (found == sets.end()) return {};
  // The span borrows the vector inside `sets`, so a caller passing its own sets must keep them
  // alive and unchanged while using it.
  return found->second;
}

std::optional<std::string> write_sidecar_file(const std::filesystem::path& addon_dir, std::string_view name,
                                              std::string_view contents) {
  const std::filesystem::path target = addon_dir / std::string(name);
  std::error_code error;
  // A name such as "assets/x.js" needs its own subfolder, so the parent of the target is created,
  // not just addon_dir. Folders that already exist are no error.
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return error.message();
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::error_code(errno, std::generic_category()).message();
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // The stream buffers small writes; flushing brings a full disk or similar failure to light here
  // instead of in the destructor, where it would go unseen.
  out.flush();
  // errno may still be 0 when the stream fails; EIO stands in, since the text for code 0 would
  // describe success.
  if (!out) return std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message();
  out.close();
  if (!out) return std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message();
  return std::nullopt;
}

std::string persisted_state_bytes(bool enabled) {
  return enabled ? "{\n  \"enabled\": true\n}" : "{\n  \"enabled\": false\n}";
}

void write_persisted_state(const std::filesystem::path& data_dir, std::string_view id, bool enabled) {
  // A torn state.json would read as "not enabled" and silently keep the
  // add-on off after a crash: the file is replaced whole or not at all.
  try {
    util::write_file_atomic_in_existing_folder(addon_state_path(data_dir, id), persisted_state_bytes(enabled));
  } catch (const std::exception& error) {
    util::log::get(LOG_TARGET)->warn("[AddonManager] Failed to write state file for '{}': {}", id, error.what());
  }
}

bool read_persisted_enabled(const std::filesystem::path& data_dir, std::string_view id) {
  std::ifstream in(addon_state_path(data_dir, id), std::ios::binary);
  if (!in) return false;
  std::string text;
  std::array<char, 4096> chunk{};
  // The last read usually comes up short and fails, yet its bytes count: a file of 10000 bytes
  // gives 4096, 4096 and 1808, and the next pass reads 0 and ends the loop.
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > STATE_FILE_LIMIT) return false;
  }
  // Repeated member names are refused, so `{"enabled":false,"enabled":true}`
  // does not turn on by whichever one a parser happens to keep.
  std::optional<nlohmann::json> document = util::parse_strict_json(text, STATE_JSON_DEPTH);
  if (!document || !document->is_object()) return false;
  auto enabled = document->find("enabled");
  // The type is tested before get<bool>(), which throws on other types; {"enabled": 1} therefore
  // reads as false.
  return enabled != document->end() && enabled->is_boolean() && enabled->get<bool>();
}

std::optional<PythonVersion> parse_python_version(std::string_view text) {
  // The first word beginning with a digit decides, with no later word tried. "Python 3.12.4" skips
  // "Python" and gives major 3 and minor 12; "Python 3" has no dot and gives nothing.
  for (std::string_view word : split_unicode_whitespace(text)) {
    if (word.front() < '0' || word.front() > '9') continue;
    std::size_t first_dot = word.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    std::string_view rest = word.substr(first_dot + 1);
    std::optional<unsigned> major = parse_version_part(word.substr(0, first_dot));
    // Without a second dot find() returns npos and the whole rest is the minor, so "3.12" works.
    // "3.13rc1" fails on its letters, but "3.13.0rc1" passes because the third part is not looked
    // at.
    std::optional<unsigned> minor = parse_version_part(rest.substr(0, rest.find('.')));
    if (!major || !minor) return std::nullopt;
    return PythonVersion{*major == 3, *minor};
  }
  return std::nullopt;
}

namespace {

// The verdict on what `<interpreter> --version` printed (or why it did not run).
std::optional<std::string> judge_tagger_python(const std::filesystem::path& interpreter,
                                               const util::process::Result& result) {
  if (!result.started) return fmt::format("Failed to inspect Python version: {}", result.start_error);
  // Both streams are joined, so the version is found whichever one the interpreter prints it on.
  std::string combined = util::utf8_lossy(result.out) + util::utf8_lossy(result.err);
  std::string version_text(util::trim_unicode_whitespace(combined));
  std::optional<PythonVersion> version = parse_python_version(version_text);
  // A version such as 2.7 parses but lands here too, and gets the same message as unreadable
  // output.
  if (!version || !version->major_is_3) return fmt::format("Could not parse Python version from {}", version_text);
  if (version->minor < TAGGER_MIN_MINOR || version->minor > TAGGER_MAX_MINOR)
    return fmt::format("Auto Tagger requires Python 3.{} through 3.{}, but {} reports {}", TAGGER_MIN_MINOR,
                       TAGGER_MAX_MINOR, interpreter.string(), version_text);
  return std::nullopt;
}

util::process::Options version_query(const std::filesystem::path& interpreter) {
  util::process::Options options;
  options.argv = {interpreter.string(), "--version"};
  options.stdin_mode = util::process::Input::Null;
  options.stdout_mode = util::process::Output::Capture;
  options.stderr_mode = util::process::Output::Capture;
  // A version line is short; a limit keeps a misbehaving binary from filling memory.
  options.capture_limit = 64 * 1024;
  return options;
}

}  // namespace

std::optional<std::string> check_tagger_python(const std::filesystem::path& interpreter) {
  return judge_tagger_python(interpreter, util::process::run(version_query(interpreter)));
}

std::optional<std::string> check_tagger_python(const std::filesystem::path& interpreter,
                                               const std::filesystem::path& working_dir, InstallGate& gate) {
  util::process::Options options = version_query(interpreter);
  options.cwd = working_dir;
  auto result = gate.run(std::move(options));
  // No result means the gate did not run the child, which is told apart from an interpreter that
  // failed to start.
  if (!result) return std::string(SHUTDOWN_TEXT);
  return judge_tagger_python(interpreter, *result);
}

std::vector<std::string> addon_requirements(std::string_view id, std::span<const std::string_view> catalogue_list) {
  std::vector<std::string> list{"uvicorn[standard]", "fastapi"};
  // For other add-ons the list passes through unchanged. For the tagger, "onnxruntime" is left
  // out, numpy, Pillow and huggingface-hub keep their order, and the two GPU packages follow at
  // the end.
  const bool tagger = id == "auto-tagger";
  for (std::string_view entry : catalogue_list) {
    // The tagger always gets the CUDA build; the CPU build is only ever its
    // fallback, chosen by the dependency deployment.
    if (tagger && (entry == "onnxruntime" || entry.starts_with("onnxruntime=="))) continue;
    list.emplace_back(entry);
  }
  if (tagger) {
    list.emplace_back("onnxruntime-gpu[cuda,cudnn]==1.23.2");
    list.emplace_back("nvidia-cudnn-cu12==9.24.0.43");
  }
  return list;
}

std::string decimal_text(double value) {
  // Fixed notation with no precision is the shortest text that reads back
  // as the same double; it never has an exponent, and a whole number has no
  // fraction at all. The largest double needs 309 digits.
  std::array<char, 400> buffer{};
  // Very small values take the most room: 5e-324 becomes "0." and 324 decimals, 326 characters,
  // still within the buffer.
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  std::string text(buffer.data(), end);
  if (text == "-0") text = "0";
  return text;
}

TaggerSettings read_tagger_settings(const nlohmann::json& section) {
  TaggerSettings settings;
  if (!section.is_object()) return settings;
  // Both helpers leave the target alone when the key is absent or of the wrong type, which is how
  // the defaults set in TaggerSettings survive.
  auto string_of = [&section](const char* key, std::string& into) {
    auto found = section.find(key);
    if (found != section.end() && found->is_string()) into = found->get<std::string>();
  };
  auto number_of = [&section](const char* key, double& into) {
    auto found = section.find(key);
    // is_number() also accepts integers, so a threshold written as 1 arrives as 1.0.
    if (found != section.end() && found->is_number()) into = found->get<double>();
  };
  string_of("model", settings.model);
  string_of("device", settings.device);
  number_of("general_threshold", settings.general_threshold);
  number_of("character_threshold", settings.character_threshold);
  return settings;
}

}  // namespace quillmarsh::addons
