/*
 * Finds NVIDIA and Intel graphics cards by reading files and folders below a root path, then
 * matches them against the driver requirements of the available bundles. Detection first collects
 * the cards' device folders, then looks at the driver of each vendor that has a card, and writes
 * both results into one record. Selection works on that record alone and yields either a backend
 * or a status with a reason for a person. The reason texts are partly set during detection, so the
 * failure wording depends on the problem fields having been filled in before selection runs.
 */
#include "addons/lada/accelerators.h"

#include "util/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

namespace quillmarsh::addons::lada {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NVIDIA_VENDOR = "0x10de";
constexpr std::string_view INTEL_VENDOR = "0x8086";
constexpr std::string_view NVIDIA_PROBLEM =
    "An NVIDIA GPU was detected, but a loaded driver and /dev/nvidiactl are required";
constexpr std::string_view INTEL_PROBLEM =
    "An Intel GPU was detected, but a usable i915/xe render device is unavailable";
constexpr std::string_view NO_ACCELERATOR = "No supported NVIDIA CUDA or Intel XPU accelerator was detected";
constexpr std::string_view NO_DRIVER = "A detected accelerator has no compatible driver";
constexpr std::string_view DRIVER_UNUSABLE =
    "The selected accelerator is present, but the installed runtime could not use its driver";

// The whole file as text, or nothing when it cannot be opened, read, or is
// not UTF-8: to the scan an unreadable file and a garbled one are both absent.
std::optional<std::string> read_text(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a child process that another thread may start
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool failed = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal arrived before any byte did; the read is repeated and not taken for a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // The check comes after the close so that the descriptor is released on both paths. Text
  // gathered before a failed read is dropped, so a caller cannot mistake half a file for a whole
  // one.
  if (failed || !util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The names in a folder in the order the file system lists them (sysfs
// order is meaningful enough, and sorting would invent a preference), or
// nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  // The deleter closes the folder on every way out. It is not called for a null pointer, so a
  // failed opendir needs no special care.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  // A read error ends the listing like its end does: what was listed so far still counts.
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// A status query following symbolic links, as opening the node would.
bool node_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Vendor ids may differ in the case of their hex digits: "0x10DE" equals "0x10de".
bool ascii_iequals(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Words of `text` (valid UTF-8) separated by characters of the Unicode
// White_Space property.
std::vector<std::string_view> unicode_words(std::string_view text) {
  // The words are views into `text`, so the caller's buffer has to outlive them.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The first byte of a UTF-8 character tells its length: 0xE3, which opens the three-byte
    // ideographic space U+3000, falls below 0xF0 and gives 3. This holds for valid UTF-8 only; a
    // stray continuation byte would be taken for the start of a two-byte character and throw off
    // the steps after it.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character = text.substr(at, length);
    // A single character that trims to nothing is white space, which keeps one definition of white
    // space for trimming and splitting.
    if (util::trim_unicode_whitespace(character).empty()) {
      // With two separators in a row `at` equals `start`, and no empty word is stored.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  // The last word has no separator after it to trigger the push inside the loop.
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

// The driver's version word: the first word that starts with a digit and
// holds a dot, cut down to its digits and dots at both ends ("550.54.14,"
// gives 550.54.14).
std::optional<std::string> driver_version_word(std::string_view text) {
  for (std::string_view word : unicode_words(text)) {
    // front() has a character to read because unicode_words yields no empty word.
    if (!is_ascii_digit(word.front()) || word.find('.') == std::string_view::npos) continue;
    auto kept = [](char c) { return is_ascii_digit(c) || c == '.'; };
    // The first character is already known to be a digit, so just the tail needs cutting, and at
    // least that digit remains.
    std::size_t end = word.size();
    while (end > 0 && !kept(word[end - 1])) --end;
    return std::string(word.substr(0, end));
  }
  return std::nullopt;
}

// For NVIDIA a flag is enough, since its driver is checked through files that belong to no single
// card. Intel folders are kept because the driver name and the render entries are looked up below
// each one.
struct CardDevices {
  bool nvidia = false;
  std::vector<fs::path> intel;  // device folders, in listing order
};

// Sorts the cards by vendor id. A DRM folder that cannot be listed gives no devices, and a card
// without a readable vendor file is passed over, so neither stops the scan.
CardDevices card_devices(const fs::path& root) {
  CardDevices devices;
  const fs::path drm = root / "sys/class/drm";
  const auto names = list_names(drm);
  if (!names) return devices;
  for (const std::string& name : *names) {
    // card0, card1: connectors (card0-DP-1) and render entries (renderD128) are not devices of their own.
    const std::string text = util::utf8_lossy(name);
    if (!text.starts_with("card") || text.find('-') != std::string::npos) continue;
    const fs::path device = drm / name / "device";
    const auto vendor = read_text(device / "vendor");
    if (!vendor) continue;
    // sysfs ends the value with a newline, which would defeat the comparison if it stayed.
    const std::string_view id = util::trim_unicode_whitespace(*vendor);
    if (ascii_iequals(id, NVIDIA_VENDOR)) {
      devices.nvidia = true;
    } else if (ascii_iequals(id, INTEL_VENDOR)) {
      devices.intel.push_back(device);
    }
  }
  return devices;
}

// Ready needs both a parsable version file and the control node. The version is recorded even when
// the node is missing. The two parsers differ: "v550.54" has a major version for
// parse_driver_major but gives driver_version_word nothing, as the word starts with a letter. So a
// ready driver may still have no version text, and later code has to test both fields.
void detect_nvidia_driver(const fs::path& root, LadaAcceleratorDetection& detection) {
  const auto version_file = read_text(root / "proc/driver/nvidia/version");
  const bool loaded = version_file && parse_driver_major(*version_file).has_value();
  const bool control_node = node_exists(root / "dev/nvidiactl");
  detection.nvidia_driver_ready = loaded && control_node;
  if (!detection.nvidia_driver_ready) detection.nvidia_problem = std::string(NVIDIA_PROBLEM);
  if (version_file) detection.nvidia_driver_version = driver_version_word(*version_file);
}

// The kernel driver a device's uevent names, when it is one the XPU runtime
// can use; the first such line counts.
std::optional<std::string> intel_driver(std::string_view uevent) {
  // Walks the text line by line. After a final newline `start` equals the size, which is still
  // allowed by the loop condition and gives one empty last line before the loop ends.
  std::size_t start = 0;
  while (start <= uevent.size()) {
    std::size_t end = uevent.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = uevent.size();
    std::string_view line = uevent.substr(start, end - start);
    // A carriage return is dropped only where a newline followed it; on an unterminated last line
    // it stays and the line then matches neither driver.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (line == "DRIVER=i915") return "i915";
    if (line == "DRIVER=xe") return "xe";
    if (last) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The first device that has a usable kernel driver and a render node present under dev/dri wins. A
// device that lacks either is skipped, so one unusable card does not hide a working one, and the
// problem text is set only when no device passes.
void detect_intel_render(const fs::path& root, const std::vector<fs::path>& devices,
                         LadaAcceleratorDetection& detection) {
  for (const fs::path& device : devices) {
    const auto uevent = read_text(device / "uevent");
    if (!uevent) continue;
    auto driver = intel_driver(*uevent);
    if (!driver) continue;
    const auto entries = list_names(device / "drm");
    if (!entries) continue;
    for (const std::string& entry : *entries) {
      if (!util::utf8_lossy(entry).starts_with("renderD")) continue;
      // The entry's name leads to the node: renderD128 below the device folder is looked for as
      // dev/dri/renderD128 under the same root.
      if (!node_exists(root / "dev/dri" / entry)) continue;
      detection.intel_render_ready = true;
      // `driver` is empty after the move, so the return has to follow before another entry could
      // use it.
      detection.intel_kernel_driver = std::move(driver);
      return;
    }
  }
  detection.intel_problem = std::string(INTEL_PROBLEM);
}

// Compares the major version alone: with "550.54.14" and a minimum of 550 the driver fits, with a
// minimum of 560 it does not. The full version text goes into the selection.
std::optional<LadaBackendSelection> cuda_candidate(const LadaAcceleratorDetection& detection,
                                                   const CudaCompatibility& cuda) {
  if (!detection.nvidia_driver_version || !detection.nvidia_driver_ready) return std::nullopt;
  const auto major = parse_driver_major(*detection.nvidia_driver_version);
  if (!major || *major < cuda.minimum_driver_major) return std::nullopt;
  return LadaBackendSelection{LadaBackend::Cuda, cuda.package, cuda.variant, *detection.nvidia_driver_version};
}

std::optional<LadaBackendSelection> xpu_candidate(const LadaAcceleratorDetection& detection,
                                                  const XpuCompatibility& xpu) {
  // The render node is always required, whatever the record's requires_render_node says.
  if (!detection.intel_kernel_driver || !detection.intel_render_ready) return std::nullopt;
  // The detected driver must be named in the record; an empty list therefore refuses every Intel
  // device.
  bool listed = false;
  for (const std::string& driver : xpu.kernel_drivers) listed = listed || driver == *detection.intel_kernel_driver;
  if (!listed) return std::nullopt;
  return LadaBackendSelection{LadaBackend::Xpu, xpu.package, std::nullopt, *detection.intel_kernel_driver};
}

// Words the refusal after select_backend found no candidate; it does not test compatibility again.
// That order matters, because a ready NVIDIA driver is reported here as too old or incompatible on
// the strength of the earlier miss.
LadaSelectionFailure failure(const LadaAcceleratorDetection& detection, LadaBackend preference,
                             const CudaCompatibility& cuda) {
  // Covers a driver that is loaded although no version word could be cut from its file.
  const std::string version = detection.nvidia_driver_version.value_or("unknown");
  bool present = false;
  std::string reason;
  switch (preference) {
    case LadaBackend::Cuda:
      present = detection.nvidia_present;
      if (detection.nvidia_driver_ready) {
        reason = "NVIDIA driver " + version + " is installed, but this " + cuda.variant + " bundle requires driver " +
                 std::to_string(cuda.minimum_driver_major) + " or newer";
      } else {
        reason = detection.nvidia_problem.value_or(std::string(NO_DRIVER));
      }
      break;
    case LadaBackend::Xpu:
      present = detection.intel_present;
      reason = detection.intel_problem.value_or(std::string(NO_DRIVER));
      break;
    case LadaBackend::Auto:
      present = detection.nvidia_present || detection.intel_present;
      // Problems found during detection come before a version mismatch. With an NVIDIA driver that
      // is ready but too old and an Intel card without a render node, the Intel problem is the one
      // reported.
      if (detection.nvidia_problem) {
        reason = *detection.nvidia_problem;
      } else if (detection.intel_problem) {
        reason = *detection.intel_problem;
      } else if (detection.nvidia_driver_ready) {
        reason = "NVIDIA driver " + version + " is incompatible with the available " + cuda.variant + " bundle";
      } else {
        // Reached, for example, when the only card is an Intel one with a working render node
        // whose kernel driver is not in the bundle's list.
        reason = std::string(NO_DRIVER);
      }
      break;
  }
  // Presence overrides the reason chosen above: without a card of the preferred kind there is no
  // driver to complain about.
  if (!present) return {LadaReadinessStatus::AcceleratorUnavailable, std::string(NO_ACCELERATOR)};
  return {LadaReadinessStatus::IncompatibleDriver, std::move(reason)};
}

}  // namespace

// A vendor's driver is examined only when one of its cards was found, so leftover driver files
// without a card leave the record's driver fields at their defaults.
LadaAcceleratorDetection detect_accelerators(const std::filesystem::path& root) {
  LadaAcceleratorDetection detection;
  const CardDevices devices = card_devices(root);
  detection.nvidia_present = devices.nvidia;
  detection.intel_present = !devices.intel.empty();
  if (detection.nvidia_present) detect_nvidia_driver(root, detection);
  if (detection.intel_present) detect_intel_render(root, devices.intel, detection);
  return detection;
}

// Auto tries CUDA first and falls back to XPU, so a machine that fits both gets CUDA. An explicit
// preference has no fallback: asking for Cuda fails even where XPU would work.
std::variant<LadaBackendSelection, LadaSelectionFailure> select_backend(const LadaAcceleratorDetection& detection,
                                                                        LadaBackend preference,
                                                                        const LadaBackendCompatibility& compatibility) {
  std::optional<LadaBackendSelection> chosen;
  switch (preference) {
    case LadaBackend::Auto:
      chosen = cuda_candidate(detection, compatibility.cuda);
      if (!chosen) chosen = xpu_candidate(detection, compatibility.xpu);
      break;
    case LadaBackend::Cuda:
      chosen = cuda_candidate(detection, compatibility.cuda);
      break;
    case LadaBackend::Xpu:
      chosen = xpu_candidate(detection, compatibility.xpu);
      break;
  }
  if (chosen) return std::move(*chosen);
  return failure(detection, preference, compatibility.cuda);
}

LadaSelectionFailure diagnose_unavailable_accelerator(const std::filesystem::path& root, LadaBackend preference,
                                                      const LadaBackendCompatibility& compatibility) {
  auto selection = select_backend(detect_accelerators(root), preference, compatibility);
  if (auto* failed = std::get_if<LadaSelectionFailure>(&selection)) return std::move(*failed);
  // The hardware and driver look fine to us, so the runtime's complaint is about what it found there.
  return {LadaReadinessStatus::IncompatibleDriver, std::string(DRIVER_UNUSABLE)};
}

// In "x86_64 Kernel Module 550.54.14" the runs are "86", "64" and "550.54.14"; the first two hold
// no dot and are skipped, and the third gives 550.
std::optional<std::uint32_t> parse_driver_major(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto in_run = [](char c) { return is_ascii_digit(c) || c == '.'; };
    if (!in_run(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && in_run(text[end])) ++end;
    const std::string_view run = text.substr(at, end - at);
    // Moved on before the checks below, so that each `continue` resumes after this run and the
    // loop cannot stall.
    at = end;
    const std::size_t dot = run.find('.');
    // A run such as ".5" has no digits before its dot and would otherwise count as version 0.
    if (dot == std::string_view::npos || dot == 0) continue;
    std::uint64_t value = 0;
    bool fits = true;
    for (char c : run.substr(0, dot)) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so the 64-bit value stays far from overflowing however long the
      // run is. A run starting 4294967296. is one too large; it is given up and the search goes on
      // with the next run.
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        fits = false;
        break;
      }
    }
    if (fits) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

}  // namespace quillmarsh::addons::lada
