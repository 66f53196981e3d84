/*
 * Builds small machines out of sysfs, proc and dev files in a temporary folder and checks what
 * detection, backend selection and driver version parsing make of them. Each row of the machine
 * table carries a builder, the detection it must give and the outcome under auto, cuda and xpu.
 * The main test scans a built tree once, runs the selection for each preference on that scan, and
 * lets the diagnosis scan the same root again. Results are compared as text, so a failure can be
 * read. Further tests cover listing order, a tree that changes between calls, and the parser
 * alone.
 */
#include "addons/lada/accelerators.h"
#include "support/lada_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <memory>
#include <sstream>
#include <vector>

namespace quillmarsh::addons::lada {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_intel_card;
using test::write_nvidia_card;
using Outcome = std::variant<LadaBackendSelection, LadaSelectionFailure>;

// These texts are compared word for word, both as a problem stored in the detection and as the
// reason of a failed selection, so a change of wording in the code under test has to be repeated
// here.
constexpr const char* NVIDIA_PROBLEM =
    "An NVIDIA GPU was detected, but a loaded driver and /dev/nvidiactl are required";
constexpr const char* INTEL_PROBLEM = "An Intel GPU was detected, but a usable i915/xe render device is unavailable";
constexpr const char* NO_ACCELERATOR = "No supported NVIDIA CUDA or Intel XPU accelerator was detected";
constexpr const char* NO_DRIVER = "A detected accelerator has no compatible driver";
// Expected only from the diagnosis, for a machine on which the selection itself succeeds.
constexpr const char* DRIVER_UNUSABLE =
    "The selected accelerator is present, but the installed runtime could not use its driver";

// The baseline each row gets unless it brings its own: CUDA needs driver major 570 or newer, XPU
// accepts i915 or xe. The other helpers change one field of a fresh copy, so no row can affect
// another.
LadaBackendCompatibility release_compatibility() {
  return {{"linux_x86_64_cuda", "cu128", 570}, {"linux_x86_64_xpu", {"i915", "xe"}, true}};
}

// An empty list is allowed here and means that no Intel driver matches, not that every one does.
LadaBackendCompatibility with_kernel_drivers(std::vector<std::string> drivers) {
  auto compatibility = release_compatibility();
  compatibility.xpu.kernel_drivers = std::move(drivers);
  return compatibility;
}

// The major takes the full 32-bit range; one row sets it to 4294967295 to check the comparison at
// the upper limit.
LadaBackendCompatibility with_minimum_driver(std::uint32_t major) {
  auto compatibility = release_compatibility();
  compatibility.cuda.minimum_driver_major = major;
  return compatibility;
}

// The version goes in as the whole text, such as "570.86.15", not as the major that the comparison
// uses.
Outcome cuda(const std::string& version) {
  return LadaBackendSelection{LadaBackend::Cuda, "linux_x86_64_cuda", "cu128", version};
}
// XPU has no CUDA variant, and its driver field holds the kernel driver's name instead of a
// version.
Outcome xpu(const std::string& driver) {
  return LadaBackendSelection{LadaBackend::Xpu, "linux_x86_64_xpu", std::nullopt, driver};
}
Outcome unavailable() { return LadaSelectionFailure{LadaReadinessStatus::AcceleratorUnavailable, NO_ACCELERATOR}; }
Outcome incompatible(const std::string& reason) {
  return LadaSelectionFailure{LadaReadinessStatus::IncompatibleDriver, reason};
}

// The default of 570 has to agree with release_compatibility(). A row that sets another minimum
// must pass it here as well, as the driver(550.1) row does with 500.
std::string old_driver_for_cuda(const std::string& version, std::uint32_t minimum = 570) {
  return "NVIDIA driver " + version + " is installed, but this cu128 bundle requires driver " +
         std::to_string(minimum) + " or newer";
}
// Under auto the text names the installed version but not the required one, so the same machine
// gives two different reasons under auto and under cuda.
std::string old_driver_for_auto(const std::string& version) {
  return "NVIDIA driver " + version + " is incompatible with the available cu128 bundle";
}

// Expected detections, named by what the machine has.
const LadaAcceleratorDetection NOTHING{};
// A ready driver may still lack a version: std::nullopt stands for a driver that is loaded but
// whose version word could not be read.
LadaAcceleratorDetection nvidia_ready(std::optional<std::string> version) {
  LadaAcceleratorDetection detection;
  detection.nvidia_present = true;
  detection.nvidia_driver_ready = true;
  detection.nvidia_driver_version = std::move(version);
  return detection;
}
// The version is kept apart from readiness, because a machine without /dev/nvidiactl still reports
// the version from its proc file.
LadaAcceleratorDetection nvidia_unready(std::optional<std::string> version) {
  LadaAcceleratorDetection detection;
  detection.nvidia_present = true;
  detection.nvidia_driver_version = std::move(version);
  detection.nvidia_problem = NVIDIA_PROBLEM;
  return detection;
}
// No problem text is set: a ready device leaves intel_problem empty, and intel_unready() does the
// reverse and leaves the driver name empty.
LadaAcceleratorDetection intel_ready(const std::string& driver) {
  LadaAcceleratorDetection detection;
  detection.intel_present = true;
  detection.intel_render_ready = true;
  detection.intel_kernel_driver = driver;
  return detection;
}
// The driver name stays unset even on machines whose uevent names i915, since a device without a
// usable render node does not report its driver.
LadaAcceleratorDetection intel_unready() {
  LadaAcceleratorDetection detection;
  detection.intel_present = true;
  detection.intel_problem = INTEL_PROBLEM;
  return detection;
}
// Lays the four Intel fields over a copy of the NVIDIA detection. NVIDIA fields of the second
// argument are ignored, and a new Intel field in the struct would have to be copied here too.
LadaAcceleratorDetection both(LadaAcceleratorDetection nvidia, const LadaAcceleratorDetection& intel) {
  nvidia.intel_present = intel.intel_present;
  nvidia.intel_render_ready = intel.intel_render_ready;
  nvidia.intel_kernel_driver = intel.intel_kernel_driver;
  nvidia.intel_problem = intel.intel_problem;
  return nvidia;
}

// The quotes keep an empty string, shown as "", apart from a missing value, shown as none.
std::string describe(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

// Field by field text for the failure message. A field left out here would go unseen in the text
// comparison, which is why the main test also compares the structs with ==.
std::string describe(const LadaAcceleratorDetection& d) {
  std::ostringstream out;
  out << "nvidia_present=" << d.nvidia_present << " nvidia_driver_ready=" << d.nvidia_driver_ready
      << " nvidia_driver_version=" << describe(d.nvidia_driver_version)
      << " nvidia_problem=" << describe(d.nvidia_problem) << " intel_present=" << d.intel_present
      << " intel_render_ready=" << d.intel_render_ready << " intel_kernel_driver=" << describe(d.intel_kernel_driver)
      << " intel_problem=" << describe(d.intel_problem);
  return out.str();
}

// The variant has two alternatives, so once the selection is ruled out std::get finds the failure
// and does not throw.
std::string describe(const Outcome& outcome) {
  if (const auto* selected = std::get_if<LadaBackendSelection>(&outcome)) {
    return std::string(backend_text(selected->backend)) + " package=" + selected->package +
           " variant=" + describe(selected->cuda_variant) + " driver=" + selected->driver;
  }
  const auto& failed = std::get<LadaSelectionFailure>(outcome);
  return std::string(readiness_status_text(failed.status)) + ": " + failed.reason;
}

// The explicit Outcome chooses the overload for the variant. Passing the failure itself would pick
// this function again and recurse without end.
std::string describe(const LadaSelectionFailure& failed) { return describe(Outcome(failed)); }

// Parent folders are made first, so a row can name a deep path in an otherwise empty tree.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

void write_version_file(const fs::path& root, const std::string& content) {
  write(root / "proc/driver/nvidia/version", content);
}

// Rows that call write_intel_card without a card name and then edit its files go through the
// default card1, so the two defaults must stay the same.
fs::path intel_device(const fs::path& root, const std::string& card = "card1") {
  return root / "sys/class/drm" / card / "device";
}

// One machine: how its tree is made, what the scan must find there, and what
// each preference selects on it.
struct Machine {
  // Shown through SCOPED_TRACE when a check fails, so it should say what is special about the
  // machine.
  const char* name;
  // Gets the root of a fresh temporary folder and may put anything below it; the scan sees that
  // root in place of "/".
  std::function<void(const fs::path&)> build;
  LadaAcceleratorDetection detected;
  Outcome under_auto;
  Outcome under_cuda;
  Outcome under_xpu;
  // Being the last member with a default, it can be left out by the rows that use the release
  // values.
  LadaBackendCompatibility compatibility = release_compatibility();
};

// Made on the first call and kept for the rest of the run. The builders only run later, once for
// each row, when the test has a folder for them.
const std::vector<Machine>& machines() {
  static const std::vector<Machine> table = {
      {"no drm class folder; the driver files alone mean nothing",
       [](const fs::path& root) {
         write_version_file(root, "NVRM version: NVIDIA UNIX x86_64 Kernel Module  570.86.15\n");
         write(root / "dev/nvidiactl", "");
       },
       NOTHING, unavailable(), unavailable(), unavailable()},
      {"empty drm class folder", [](const fs::path& root) { fs::create_directories(root / "sys/class/drm"); }, NOTHING,
       unavailable(), unavailable(), unavailable()},
      {"connector and render entries are not card devices",
       [](const fs::path& root) {
         // The vendor data below these entries is that of real cards, so the entry names alone
         // must keep them out.
         write_nvidia_card(root, "card0-DP-1");
         write_nvidia_card(root, "renderD128");
         write_intel_card(root, "card1-eDP-1");
       },
       NOTHING, unavailable(), unavailable(), unavailable()},
      {"another vendor's card",
       [](const fs::path& root) { write_nvidia_card(root, "card0", "570.86.15", true, "0x1002\n"); }, NOTHING,
       unavailable(), unavailable(), unavailable()},
      {"vendor 0x10de1 is not NVIDIA",
       [](const fs::path& root) { write_nvidia_card(root, "card0", "570.86.15", true, "0x10de1\n"); }, NOTHING,
       unavailable(), unavailable(), unavailable()},
      {"a vendor that cannot be read matches nothing",
       [](const fs::path& root) {
         // A folder takes the place of the vendor file: the path exists, but reading it as a file
         // fails. That is a different case from a missing file or a wrong number.
         write_nvidia_card(root, "card0");
         fs::remove(root / "sys/class/drm/card0/device/vendor");
         fs::create_directories(root / "sys/class/drm/card0/device/vendor");
       },
       NOTHING, unavailable(), unavailable(), unavailable()},
      {"NVIDIA 570.86.15 meets the bundle's 570", [](const fs::path& root) { write_nvidia_card(root); },
       nvidia_ready("570.86.15"), cuda("570.86.15"), cuda("570.86.15"), unavailable()},
      {"vendor 0X10DE with a line feed is NVIDIA",
       [](const fs::path& root) { write_nvidia_card(root, "card0", "570.86.15", true, "0X10DE\n"); },
       nvidia_ready("570.86.15"), cuda("570.86.15"), cuda("570.86.15"), unavailable()},
      {"card and device entries that are links, as in sysfs",
       [](const fs::path& root) {
         // In sysfs the class folder holds links into the device tree. The scan has to follow two
         // of them here, first card0 and then its device entry, before it reaches the vendor file.
         const fs::path pci = root / "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
         write(pci / "vendor", "0x10de\n");
         fs::create_directories(pci / "drm/card0");
         // Relative to the folder holding the link: from drm/card0 two steps up lead back to the
         // PCI device folder with the vendor file.
         fs::create_symlink("../..", pci / "drm/card0/device");
         fs::create_directories(root / "sys/class/drm");
         // Resolved from sys/class/drm, so the two steps up end in sys and the rest of the path
         // goes down to the card.
         fs::create_symlink("../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/drm/card0",
                            root / "sys/class/drm/card0");
         write_version_file(root, "NVRM version: NVIDIA UNIX x86_64 Kernel Module  570.86.15\n");
         write(root / "dev/nvidiactl", "");
       },
       nvidia_ready("570.86.15"), cuda("570.86.15"), cuda("570.86.15"), unavailable()},
      {"NVIDIA 535.183.01 is older than the bundle's 570",
       [](const fs::path& root) { write_nvidia_card(root, "card0", "535.183.01"); }, nvidia_ready("535.183.01"),
       incompatible(old_driver_for_auto("535.183.01")), incompatible(old_driver_for_cuda("535.183.01")), unavailable()},
      {"the version word is cut to its digits and dots",
       [](const fs::path& root) {
         // The empty version keeps the helper from writing its own version file, so the text below
         // is the only one the scan can read.
         write_nvidia_card(root, "card0", "");
         // The word "575.51.02-beta," is cut at the hyphen and gives 575.51.02. The digits in
         // x86_64 before it and the 12.2.0 of the compiler line after it must not be taken for the
         // driver version.
         write_version_file(root,
                            "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  575.51.02-beta,  Release\n"
                            "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14)\n");
       },
       nvidia_ready("575.51.02"), cuda("575.51.02"), cuda("575.51.02"), unavailable()},
      {"words are split at any Unicode white space",
       [](const fs::path& root) {
         write_nvidia_card(root, "card0", "");
         // The version stands between a no-break space and an em space. A split at ASCII white
         // space alone would leave it glued to "Module" and "Sun", and no version would be found.
         write_version_file(root, "NVRM version: NVIDIA UNIX x86_64 Kernel Module\u00a0570.86.15\u2003Sun Jan  1\n");
       },
       nvidia_ready("570.86.15"), cuda("570.86.15"), cuda("570.86.15"), unavailable()},
      {"a driver major at the 32-bit limit",
       [](const fs::path& root) { write_nvidia_card(root, "card0", "4294967295.0.1"); }, nvidia_ready("4294967295.0.1"),
       cuda("4294967295.0.1"), cuda("4294967295.0.1"), unavailable(), with_minimum_driver(4294967295u)},
      {"NVIDIA without its version file", [](const fs::path& root) { write_nvidia_card(root, "card0", ""); },
       nvidia_unready(std::nullopt), incompatible(NVIDIA_PROBLEM), incompatible(NVIDIA_PROBLEM), unavailable()},
      {"NVIDIA without /dev/nvidiactl; the version is still read",
       [](const fs::path& root) { write_nvidia_card(root, "card0", "570.86.15", false); }, nvidia_unready("570.86.15"),
       incompatible(NVIDIA_PROBLEM), incompatible(NVIDIA_PROBLEM), unavailable()},
      {"/dev/nvidiactl a link to nothing",
       [](const fs::path& root) {
         // The helper is told not to make the device file, which leaves the name free for the
         // link. A check that does not follow the link would wrongly see the device as present.
         write_nvidia_card(root, "card0", "570.86.15", false);
         fs::create_directories(root / "dev");
         fs::create_symlink("nvidia-gone", root / "dev/nvidiactl");
       },
       nvidia_unready("570.86.15"), incompatible(NVIDIA_PROBLEM), incompatible(NVIDIA_PROBLEM), unavailable()},
      {"a version file without a driver number",
       [](const fs::path& root) {
         // The file exists and is readable, yet "x86_64" holds no number with a dot, so the driver
         // counts as not loaded. The version stays empty as if the file were missing.
         write_nvidia_card(root, "card0", "");
         write_version_file(root, "NVRM version: NVIDIA UNIX x86_64 Kernel Module\n");
       },
       nvidia_unready(std::nullopt), incompatible(NVIDIA_PROBLEM), incompatible(NVIDIA_PROBLEM), unavailable()},
      {"driver(550.1): a loaded driver of unknown version is never selected",
       [](const fs::path& root) {
         write_nvidia_card(root, "card0", "");
         // The two readings of the file differ here. The major parser finds 550 inside the
         // brackets, so the driver counts as ready, but no word starts with a version. With a
         // minimum of 500 the 550 would have been enough, and still the selection refuses and
         // calls the version unknown.
         write_version_file(root, "driver(550.1)");
       },
       nvidia_ready(std::nullopt), incompatible(old_driver_for_auto("unknown")),
       incompatible(old_driver_for_cuda("unknown", 500)), unavailable(), with_minimum_driver(500)},
      {"Intel on i915 with its render node", [](const fs::path& root) { write_intel_card(root); }, intel_ready("i915"),
       xpu("i915"), unavailable(), xpu("i915")},
      {"Intel whose render node is missing from /dev/dri",
       [](const fs::path& root) {
         // The last argument leaves the node out of /dev/dri, while sysfs still lists renderD128.
         write_intel_card(root, "card1", "i915", "renderD128", false);
         // A card1 entry present in both drm and /dev/dri must not make up for the missing render
         // node.
         fs::create_directories(intel_device(root) / "drm/card1");
         write(root / "dev/dri/card1", "");
       },
       intel_unready(), incompatible(INTEL_PROBLEM), unavailable(), incompatible(INTEL_PROBLEM)},
      {"a render node is needed even when the record says it is not",
       [](const fs::path& root) { write_intel_card(root, "card1", "i915", "renderD128", false); }, intel_unready(),
       incompatible(INTEL_PROBLEM), unavailable(), incompatible(INTEL_PROBLEM),
       [] {
         // The lambda is called on the spot, which lets the row change one field of a fresh copy
         // within the initializer.
         auto compatibility = release_compatibility();
         compatibility.xpu.requires_render_node = false;
         return compatibility;
       }()},
      {"only drm entries named renderD count",
       [](const fs::path& root) { write_intel_card(root, "card1", "i915", "card1", true); }, intel_unready(),
       incompatible(INTEL_PROBLEM), unavailable(), incompatible(INTEL_PROBLEM)},
      {"the first usable DRIVER line counts, CR LF endings too",
       [](const fs::path& root) {
         write_intel_card(root, "card1", "xe");
         // vfio-pci is not a usable driver and is passed over, xe is taken, and the i915 after it
         // no longer matters. The carriage return before each line feed must not end up in the
         // name.
         write(intel_device(root) / "uevent", "DRIVER=vfio-pci\r\nDRIVER=xe\r\nDRIVER=i915\r\n");
       },
       intel_ready("xe"), xpu("xe"), unavailable(), xpu("xe")},
      {"a DRIVER line must name the driver exactly",
       [](const fs::path& root) {
         write_intel_card(root);
         // Each line misses for its own reason: a space after the name, capitals, and a carriage
         // return with no line feed behind it, which stays part of the name.
         write(intel_device(root) / "uevent", "DRIVER=i915 \nDRIVER=I915\nDRIVER=xe\r");
       },
       intel_unready(), incompatible(INTEL_PROBLEM), unavailable(), incompatible(INTEL_PROBLEM)},
      {"Intel without a uevent",
       [](const fs::path& root) {
         write_intel_card(root);
         // Vendor and render node remain in place, so the GPU is still reported as present and
         // only its driver is unknown.
         fs::remove(intel_device(root) / "uevent");
       },
       intel_unready(), incompatible(INTEL_PROBLEM), unavailable(), incompatible(INTEL_PROBLEM)},
      {"Intel without a drm folder",
       [](const fs::path& root) {
         write_intel_card(root);
         // The uevent still names a good driver, but without this folder there is no render node
         // name to look for in /dev/dri.
         fs::remove_all(intel_device(root) / "drm");
       },
       intel_unready(), incompatible(INTEL_PROBLEM), unavailable(), incompatible(INTEL_PROBLEM)},
      // Either listing order ends on the second device: it is the only usable one.
      {"two Intel devices, only the second usable",
       [](const fs::path& root) {
         write_intel_card(root, "card0", "xe", "renderD128", false);
         write_intel_card(root, "card1", "i915", "renderD129", true);
       },
       intel_ready("i915"), xpu("i915"), unavailable(), xpu("i915")},
      {"Intel on xe while the record lists only i915",
       [](const fs::path& root) { write_intel_card(root, "card1", "xe"); }, intel_ready("xe"), incompatible(NO_DRIVER),
       unavailable(), incompatible(NO_DRIVER), with_kernel_drivers({"i915"})},
      {"an empty driver list never matches", [](const fs::path& root) { write_intel_card(root); }, intel_ready("i915"),
       incompatible(NO_DRIVER), unavailable(), incompatible(NO_DRIVER), with_kernel_drivers({})},
      {"NVIDIA without a driver beside a usable Intel GPU",
       [](const fs::path& root) {
         // An NVIDIA problem does not stop auto from taking the usable Intel GPU. The cuda
         // preference has no such fallback and reports the problem.
         write_nvidia_card(root, "card0", "", false);
         write_intel_card(root, "card1");
       },
       both(nvidia_unready(std::nullopt), intel_ready("i915")), xpu("i915"), incompatible(NVIDIA_PROBLEM), xpu("i915")},
      {"NVIDIA ready beside a usable Intel GPU",
       [](const fs::path& root) {
         // With both usable, auto takes CUDA; the xpu preference still gets the Intel GPU.
         write_nvidia_card(root, "card0");
         write_intel_card(root, "card1");
       },
       both(nvidia_ready("570.86.15"), intel_ready("i915")), cuda("570.86.15"), cuda("570.86.15"), xpu("i915")},
      {"NVIDIA too old beside a usable Intel GPU",
       [](const fs::path& root) {
         // The major 535 is below 570, so auto moves on to Intel. Detection itself still calls the
         // driver ready, because the minimum is applied only in the selection.
         write_nvidia_card(root, "card0", "535.183.01");
         write_intel_card(root, "card1");
       },
       both(nvidia_ready("535.183.01"), intel_ready("i915")), xpu("i915"),
       incompatible(old_driver_for_cuda("535.183.01")), xpu("i915")},
      {"NVIDIA too old beside Intel on an unlisted driver",
       [](const fs::path& root) {
         // Neither side can be selected: 535 is too old and xe is not in the list. Auto then gives
         // the NVIDIA reason, not the general one about a missing compatible driver.
         write_nvidia_card(root, "card0", "535.183.01");
         write_intel_card(root, "card1", "xe");
       },
       both(nvidia_ready("535.183.01"), intel_ready("xe")), incompatible(old_driver_for_auto("535.183.01")),
       incompatible(old_driver_for_cuda("535.183.01")), incompatible(NO_DRIVER), with_kernel_drivers({"i915"})},
      {"NVIDIA ready beside Intel without a render node",
       [](const fs::path& root) {
         // The unready Intel GPU is left out of the auto result altogether, since a working choice
         // exists.
         write_nvidia_card(root, "card0");
         write_intel_card(root, "card1", "i915", "renderD128", false);
       },
       both(nvidia_ready("570.86.15"), intel_unready()), cuda("570.86.15"), cuda("570.86.15"),
       incompatible(INTEL_PROBLEM)},
      {"under auto the Intel problem comes before an old NVIDIA driver",
       [](const fs::path& root) {
         // Together with the row below and the one with an unlisted Intel driver, this fixes the
         // order of reasons under auto: NVIDIA problem, Intel problem, old NVIDIA driver, unlisted
         // Intel driver.
         write_nvidia_card(root, "card0", "535.183.01");
         write_intel_card(root, "card1", "i915", "renderD128", false);
       },
       both(nvidia_ready("535.183.01"), intel_unready()), incompatible(INTEL_PROBLEM),
       incompatible(old_driver_for_cuda("535.183.01")), incompatible(INTEL_PROBLEM)},
      {"under auto the NVIDIA problem comes first",
       [](const fs::path& root) {
         write_nvidia_card(root, "card0", "570.86.15", false);
         write_intel_card(root, "card1", "i915", "renderD128", false);
       },
       both(nvidia_unready("570.86.15"), intel_unready()), incompatible(NVIDIA_PROBLEM), incompatible(NVIDIA_PROBLEM),
       incompatible(INTEL_PROBLEM)},
  };
  return table;
}

// Runs every row through detection, selection and diagnosis. Detection does not depend on the
// preference, so one scan serves all three.
TEST(LadaAccelerators, DetectionAndSelectionOnEachMachine) {
  for (const Machine& machine : machines()) {
    SCOPED_TRACE(machine.name);
    // A new folder for each row, so that files of one machine cannot turn up in the next.
    TempDir root;
    machine.build(root.path());

    const LadaAcceleratorDetection detected = detect_accelerators(root.path());
    // The text shows which field differs; the == after it also catches a difference the text does
    // not print.
    EXPECT_EQ(describe(detected), describe(machine.detected));
    EXPECT_TRUE(detected == machine.detected);

    // Pointers, so that the outcomes of the row are looked at in place and not copied.
    const std::pair<LadaBackend, const Outcome*> preferences[] = {
        {LadaBackend::Auto, &machine.under_auto},
        {LadaBackend::Cuda, &machine.under_cuda},
        {LadaBackend::Xpu, &machine.under_xpu},
    };
    for (const auto& [preference, expected] : preferences) {
      SCOPED_TRACE(std::string("preference ") + std::string(backend_text(preference)));
      // Works on the scan taken above, whereas the diagnosis below is given the root and has to
      // look for itself.
      const Outcome selected = select_backend(detected, preference, machine.compatibility);
      EXPECT_EQ(describe(selected), describe(*expected));
      EXPECT_TRUE(selected == *expected);

      // After the runtime reported the accelerator unavailable: a failure is
      // the diagnosis itself, and a machine where selection succeeds blames the driver.
      const LadaSelectionFailure diagnosis =
          diagnose_unavailable_accelerator(root.path(), preference, machine.compatibility);
      // Null when the row expects a selection, which is what picks the driver message below.
      const auto* failed = std::get_if<LadaSelectionFailure>(expected);
      const LadaSelectionFailure expected_diagnosis =
          failed ? *failed : LadaSelectionFailure{LadaReadinessStatus::IncompatibleDriver, DRIVER_UNUSABLE};
      EXPECT_EQ(describe(diagnosis), describe(expected_diagnosis));
    }
  }
}

// The names of `folder` in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
  // Closes the folder on every way out. When opendir fails the pointer is null and closedir is not
  // called.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, which the size check in the test then
  // reports.
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// Both devices are usable, so only the order of the listing decides. That order belongs to the
// file system, so the test reads it and derives the expected driver instead of assuming card0.
TEST(LadaAccelerators, OfTwoUsableIntelDevicesTheFirstListedCounts) {
  TempDir root;
  write_intel_card(root.path(), "card0", "xe", "renderD128", true);
  write_intel_card(root.path(), "card1", "i915", "renderD129", true);
  // Read after both cards exist, because adding an entry may change the order.
  const auto names = listing_order(root / "sys/class/drm");
  ASSERT_EQ(names.size(), 2u);
  // The two cards have different drivers, so the driver name tells which one was taken.
  const std::string first_driver = names.front() == "card0" ? "xe" : "i915";

  const auto detected = detect_accelerators(root.path());
  EXPECT_EQ(describe(detected), describe(intel_ready(first_driver)));
  EXPECT_EQ(describe(select_backend(detected, LadaBackend::Xpu, release_compatibility())), describe(xpu(first_driver)));
}

// One tree is changed between three scans. A result kept from an earlier call would show up as a
// wrong state at the second or third check.
TEST(LadaAccelerators, EveryCallScansAfresh) {
  TempDir root;
  write_nvidia_card(root.path(), "card0", "570.86.15", false);
  EXPECT_EQ(describe(detect_accelerators(root.path())), describe(nvidia_unready("570.86.15")));
  // The device file is all that was missing, so the same version turns from unready to ready.
  write(root / "dev/nvidiactl", "");
  EXPECT_EQ(describe(detect_accelerators(root.path())), describe(nvidia_ready("570.86.15")));
  // Still ready with 535.183.01, as detection does not judge the version.
  write_version_file(root.path(), "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.183.01\n");
  EXPECT_EQ(describe(detect_accelerators(root.path())), describe(nvidia_ready("535.183.01")));
}

// The major is the number before the first dot in a run of digits and dots. A run without a dot
// does not count: "x86_64 550" gives nothing, while "12." gives 12 and "5..1" gives 5. Leading
// zeros are dropped, so "007.1" gives 7. In "..5 6" the first run has nothing before its dot and
// the second has no dot, so the result is empty.
TEST(LadaAccelerators, DriverMajor) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> major;
  } cases[] = {
      {"NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14  Thu Feb 22 01:44:30 UTC 2024", 550u},
      {"550.54.14", 550u},
      {"570.86.15", 570u},
      {"driver(550.1)", 550u},
      {"0.1", 0u},
      {"007.1", 7u},
      {"12.", 12u},
      {"5..1", 5u},
      {"4294967295.0", 4294967295u},
      {"x86_64", std::nullopt},
      {"x86_64 550", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {"version: none", std::nullopt},
      // A run whose leading part is empty or too large is passed over for the next one.
      {".54.14 535.183.01", 535u},
      {"4294967296.1 535.183.01", 535u},
      {"99999999999999999999999.1", std::nullopt},
      {"99999999999999999999999.1 x86_64 12.3", 12u},
      {"..5 6", std::nullopt},
  };
  for (const auto& c : cases) {
    // The input text serves as the row's name in a failure.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_driver_major(c.text), c.major);
  }
}

}  // namespace
}  // namespace quillmarsh::addons::lada
