// Accelerator trees of support/lada_fixture.h: the sysfs, procfs and /dev
// entries the detection reads, as plain folders and small files.
#include "support/lada_fixture.h"
#include "support/temp_dir.h"

namespace quillmarsh::test {
namespace fs = std::filesystem;

namespace {
// Lays out the files that describe a graphics card below a root folder, in the places a Linux
// system keeps them. Every card gets a vendor file under sys/class/drm, while the NVIDIA version
// file and the entries under dev depend on the arguments, so a test can leave out one piece at a
// time.
void write_with_parents(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}
}  // namespace

void write_nvidia_card(const fs::path& root, const std::string& card, const std::string& driver_version, bool nvidiactl,
                       const std::string& vendor) {
  write_with_parents(root / "sys/class/drm" / card / "device/vendor", vendor);
  if (!driver_version.empty()) {
    write_with_parents(root / "proc/driver/nvidia/version", "NVRM version: NVIDIA UNIX x86_64 Kernel Module  " +
                                                                driver_version + "  Sun Jan  1 00:00:00 UTC 2026\n");
  }
  if (nvidiactl) write_with_parents(root / "dev/nvidiactl", "");
}

void write_intel_card(const fs::path& root, const std::string& card, const std::string& driver,
                      const std::string& render, bool node) {
  const fs::path device = root / "sys/class/drm" / card / "device";
  write_with_parents(device / "vendor", "0x8086\n");
  write_with_parents(device / "uevent", "DRIVER=" + driver + "\nPCI_CLASS=30000\n");
  fs::create_directories(device / "drm" / render);
  // An ordinary empty file, which shows that a node is present but is no device. With an empty
  // `render` the path would name the dev/dri folder itself, so nothing is written.
  if (node && !render.empty()) write_with_parents(root / "dev/dri" / render, "");
}

}  // namespace quillmarsh::test
