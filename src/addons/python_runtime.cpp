/*
 * Finds a Python interpreter for add-ons: one already on the system if it fits, otherwise a pinned
 * archive that is downloaded, unpacked and published under the data directory.
 * ensure_python_interpreter tries the system first and then, one caller at a time, hands over to
 * ensure_managed_runtime. That builds the runtime in a staging folder, checks it, writes a receipt
 * and renames it into place, so a half-built runtime does not appear under the final name. Child
 * processes run through the InstallGate, whose closing ends the work with the shutdown text. Most
 * steps report failure as an optional text, where nothing means success.
 */
#include "addons/python_runtime.h"

#include "addons/files.h"
#include "server/upstream_download.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace quillmarsh::addons::python_runtime {

namespace {

#include "python_runtime_manifest.inc"

std::shared_ptr<spdlog::logger> runtime_log() { return util::log::get("quillmarsh_lib::addons::python_runtime"); }

// Used for the install folder's name and the log line. The interpreter itself is only checked for
// being some 3.12, so this text has to be kept in step with the pinned archive by hand.
constexpr std::string_view PYTHON_VERSION = "3.12.15";
constexpr std::string_view STAGING_PREFIX = ".python-install-";
// The imports fail on a Python that lacks one of these modules and the assertion fails on another
// minor version; either way the process exits with a failure, which is all the caller looks at.
constexpr std::string_view SELF_CHECK = "import sys, ssl, venv, ensurepip; assert sys.version_info[:2] == (3, 12)";
constexpr std::size_t READ_BLOCK = 32 * 1024;
constexpr std::uint64_t MAX_ENTRIES = 20000;
constexpr std::uint64_t MAX_DECLARED_BYTES = 536870912;
// A name collision among 62^6 names means something else is going on; give up rather than loop.
constexpr int STAGING_ATTEMPTS = 16;

constexpr std::string_view ESCAPED_ENTRY = "Python archive entry escaped its runtime";
constexpr std::string_view UNSAFE_ENTRY = "Python archive contains an unsafe entry";

std::string system_text(int error) { return std::system_category().message(error); }

// The installer lock and its broken state: one per process, whatever the data directory.
struct InstallerLock {
  std::mutex mutex;
  // Set when an installation ends in an exception. From then on managed installs in this process
  // are refused until it restarts; failures returned as text leave it alone and may be retried.
  bool broken = false;  // guarded by mutex
};
InstallerLock& installer_lock() {
  static InstallerLock lock;
  return lock;
}

// Joins both streams, because some Python versions print their version on standard error.
std::string output_of(const util::process::Result& result) {
  return util::utf8_lossy(result.out) + util::utf8_lossy(result.err);
}

// Writes the whole text to a new file; the system's error text on failure.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_text(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text, so the loop goes on from where it stopped; an
    // interrupted call wrote nothing and is simply repeated.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return system_text(error);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return system_text(errno);
  return std::nullopt;
}

// --------------------------------------------------------------------------------------------
// Manifest

struct Manifest {
  std::string release;
  std::vector<Asset> assets;
};

// Any missing key, wrong type or syntax error throws inside the try and comes back as the error
// text, so one bad asset rejects the whole manifest, even when it is for another target.
std::variant<Manifest, std::string> parse_manifest(std::string_view text) {
  try {
    const nlohmann::json document = nlohmann::json::parse(text);
    Manifest manifest;
    manifest.release = document.at("release").get<std::string>();
    for (const nlohmann::json& item : document.at("assets")) {
      Asset asset;
      asset.target = item.at("target").get<std::string>();
      asset.url = item.at("url").get<std::string>();
      asset.sha256 = item.at("sha256").get<std::string>();
      const nlohmann::json& size = item.at("size");
      // The library's conversion to an unsigned type would quietly accept other numbers: -1 would
      // turn into 18446744073709551615 and 1.5 into 1. They are refused before the conversion.
      if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<std::int64_t>() >= 0))
        throw std::invalid_argument("size: expected an unsigned 64-bit integer");
      asset.size = size.get<std::uint64_t>();
      manifest.assets.push_back(std::move(asset));
    }
    return manifest;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// Capitals are refused, since the digest is later compared with the receipt as plain text.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An asset counts only with a complete pin: without one nothing would prove the download is the expected
// archive, so it is treated as if the target had no runtime at all.
bool pin_is_complete(const Asset& asset) {
  return !asset.url.empty() && is_lower_hex_digest(asset.sha256) && asset.size > 0;
}

// --------------------------------------------------------------------------------------------
// Folders

std::optional<std::string> read_text(const std::filesystem::path& path) {
  // An empty file yields empty text, not nothing. An empty receipt is therefore reported as a
  // mismatch, while a missing or unreadable one is reported as an incomplete runtime.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Removes a staging folder whatever the archive left in it: folders unpacked without the owner's write or
// search bit would otherwise keep their contents (and so the folder) in place.
void remove_tree(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::remove_all(root, error);
  if (!error) return;
  ::chmod(root.c_str(), S_IRWXU);
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // The mode is changed while the iterator stands on the folder, before the next increment opens
    // it. Symbolic links are skipped because chmod follows them and would change a folder outside
    // this tree.
    if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), S_IRWXU);
  }
  std::filesystem::remove_all(root, error);
}

// A fresh folder named .python-install-XXXXXX under the root; the system's error text on failure.
std::variant<std::filesystem::path, std::string> make_staging(const std::filesystem::path& root) {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int last_error = EEXIST;
  for (int attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
    std::string name(STAGING_PREFIX);
    for (int i = 0; i < 6; ++i) name += ALPHABET[util::rng_index_below(ALPHABET.size())];
    std::filesystem::path staging = root / name;
    // mkdir both tests and claims the name in one step, so two processes cannot end up with the
    // same folder. Only a name already taken is worth another try; any other error, such as a full
    // disk, ends the loop at once.
    if (::mkdir(staging.c_str(), 0777) == 0) return staging;
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return system_text(last_error);
}

// Removes the staging folder on every way out of the installation, exceptions included. After a
// successful rename the runtime has already left the folder, so only leftovers go.
class StagingCleanup {
 public:
  explicit StagingCleanup(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingCleanup() { remove_tree(path_); }
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;

 private:
  std::filesystem::path path_;
};

// --------------------------------------------------------------------------------------------
// The installation itself, under the installer lock.

InterpreterResult failure(std::string text) { return {std::nullopt, std::move(text)}; }

// Turns the verifier's answer around: no error text means the interpreter's path is returned,
// otherwise the text becomes the failure.
InterpreterResult checked(const std::filesystem::path& interpreter, const std::filesystem::path& working_dir,
                          InstallGate& gate) {
  if (std::optional<std::string> error = verify_python_interpreter(interpreter, working_dir, gate))
    return failure(std::move(*error));
  return {interpreter.string(), std::nullopt};
}

// Runs with the installer lock held. An existing install folder is judged by its receipt and never
// rebuilt here; without one, the order is download, unpack, verify, write the receipt, rename.
// Each step relies on the one before it.
InterpreterResult ensure_managed_runtime(const std::filesystem::path& data_dir, const std::filesystem::path& working_dir,
                                         InstallGate& gate, std::string_view manifest_text) {
  std::variant<Manifest, std::string> parsed = parse_manifest(manifest_text);
  if (auto* error = std::get_if<std::string>(&parsed))
    return failure(fmt::format("Invalid bundled Python manifest: {}", *error));
  const Manifest& manifest = std::get<Manifest>(parsed);

  const Asset* asset = nullptr;
  // The first complete asset for this build's target wins; a later duplicate is ignored, while an
  // incomplete one earlier in the list is passed over.
  for (const Asset& candidate : manifest.assets) {
    if (candidate.target == BUILD_TARGET && pin_is_complete(candidate)) {
      asset = &candidate;
      break;
    }
  }
  if (asset == nullptr) return failure("No bundled Python runtime matches this desktop");

  const std::filesystem::path root = data_dir / "runtimes" / "python";
  // Version, release and target are all in the name, so a manifest with a new release installs
  // beside the old folder instead of meeting its receipt.
  const std::filesystem::path install_dir =
      root / fmt::format("{}-{}-{}", PYTHON_VERSION, manifest.release, asset->target);
  const std::filesystem::path relative_interpreter = std::filesystem::path("python") / "bin" / "python3";

  struct stat status {};
  if (::stat(install_dir.c_str(), &status) == 0) {
    // The receipt is written before the folder gets its final name, so a folder without one did
    // not come from a finished installation. It is left for the user to remove, not deleted here.
    std::optional<std::string> receipt = read_text(install_dir / "archive.sha256");
    if (!receipt)
      return failure("An incomplete Python runtime exists. Remove it from the app's runtimes folder and retry.");
    if (util::trim_unicode_whitespace(*receipt) != asset->sha256)
      return failure("The Python runtime receipt does not match this app's pinned runtime.");
    // A matching receipt only shows which archive the folder came from. The interpreter is run
    // again on every call, so files damaged or removed since then can still turn up.
    return checked(install_dir / relative_interpreter, working_dir, gate);
  }

  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return failure(fmt::format("Cannot create runtime storage: {}", error.message()));

  // Staging lies under the same root as the final folder, which normally keeps both on one file
  // system; rename cannot move a folder across two.
  std::variant<std::filesystem::path, std::string> made = make_staging(root);
  if (auto* text = std::get_if<std::string>(&made))
    return failure(fmt::format("Cannot create Python install staging: {}", *text));
  const std::filesystem::path staging = std::get<std::filesystem::path>(made);
  StagingCleanup cleanup(staging);

  runtime_log()->info("[PythonRuntime] Downloading pinned Python 3.12 for {}", asset->target);
  const std::filesystem::path archive = staging / "runtime.tar.gz";
  if (std::optional<std::string> text = download_runtime_archive(*asset, archive, gate)) return failure(*text);

  const std::filesystem::path extracted = staging / "runtime";
  if (::mkdir(extracted.c_str(), 0777) != 0) return failure(system_text(errno));
  if (std::optional<std::string> text = extract_runtime_archive(archive, extracted)) return failure(*text);
  // The archive is no longer needed; dropping it now halves what the attempt holds on disk.
  std::filesystem::remove(archive, error);

  // Checked before the receipt exists and before publishing, so a runtime that cannot run on this
  // machine disappears with the staging folder and does not block the next attempt.
  if (std::optional<std::string> text = verify_python_interpreter(extracted / relative_interpreter, staging, gate))
    return failure(*text);

  if (std::optional<std::string> text = write_file(extracted / "archive.sha256", asset->sha256)) return failure(*text);

  // The rename makes the whole tree appear at once, and it fails if a folder with contents already
  // has that name. In that case errno must be kept before the receipt is read, because reading may
  // change it.
  if (::rename(extracted.c_str(), install_dir.c_str()) != 0) {
    const int rename_error = errno;
    // Another copy of the program may have published the same runtime first; that one serves as well.
    std::optional<std::string> receipt = read_text(install_dir / "archive.sha256");
    if (!receipt || *receipt != asset->sha256)
      return failure(fmt::format("Could not publish Python runtime: {}", system_text(rename_error)));
  } else {
    runtime_log()->info("[PythonRuntime] Installed Python {} at {}", PYTHON_VERSION, install_dir.string());
  }
  // Checked a second time because the interpreter now runs from another path, or belongs to the
  // copy another process published. The staging folder still exists here as the working directory;
  // it is removed after the result has been made.
  return checked(install_dir / relative_interpreter, staging, gate);
}

// --------------------------------------------------------------------------------------------
// Extraction

// The plain-name components of an entry path, or nothing when the path may not be unpacked: it must begin
// with `python`, and every later component be a plain name ("." tolerated and dropped, empty ones from
// doubled or trailing slashes ignored).
std::optional<std::vector<std::string>> entry_components(std::string_view path) {
  // "python/./lib//os.py" gives python, lib, os.py, while "python/../x", "/python/x" and
  // "./python/x" are refused. A returned list holds at least "python", which the caller relies on
  // when it drops the last component.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  bool first = true;
  // The bound includes the size itself, so a trailing slash yields one last empty part, which is
  // ignored. For "python" the first pass sets start to 7, past the size of 6, and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (first) {
      if (part != "python") return std::nullopt;
      first = false;
    } else if (part.empty() || part == ".") {
      continue;
    } else if (part == "..") {
      return std::nullopt;
    }
    components.emplace_back(part);
  }
  return components;
}

std::string joined(const std::vector<std::string>& components) {
  std::string text;
  for (const std::string& part : components) {
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

// Where a link points, resolved from `start` (the folder of a symbolic link, or the archive's root for a hard
// link). A ".." may not climb out of `python`: it pops only while two or more components remain, and
// otherwise the link escapes.
std::optional<std::vector<std::string>> resolve_link(std::vector<std::string> start, std::string_view target) {
  // The target must not be empty, as front() needs a character; extract_here tests that first. The
  // resolution works on text alone and does not look at the disk.
  if (target.front() == '/') return std::nullopt;
  std::size_t position = 0;
  while (position <= target.size()) {
    std::size_t end = target.find('/', position);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(position, end - position);
    position = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // From python/bin, "../lib/x" pops bin and gives python/lib/x. With "../../etc" the first
      // step leaves only python, so the second is refused.
      if (start.size() < 2) return std::nullopt;
      start.pop_back();
      continue;
    }
    start.emplace_back(part);
  }
  // Matters most for hard links, which start from an empty list: their target has to name python
  // itself as its first component.
  if (start.empty() || start.front() != "python") return std::nullopt;
  return start;
}

// The refusals of the writer's own containment flags (archive_write_disk_posix.c), as opposed to an
// ordinary failure to write.
bool is_containment_refusal(std::string_view text) {
  // The match only selects the wording of the error. A header the writer refuses ends the
  // extraction either way.
  return text.starts_with("Path is absolute") || text.starts_with("Path contains '..'") ||
         text.find("through symlink") != std::string_view::npos ||
         text.find("intervening symlink") != std::string_view::npos;
}

// archive_read_free also closes a reader that is still open, so the early returns in extract_here
// need no cleanup of their own.
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  // Returned as a copy, because the text belongs to the archive object and the caller's return
  // destroys that object.
  if (text != nullptr && *text != '\0') return text;
  const int error = archive_errno(a);
  return error > 0 ? system_text(error) : std::string("archive error");
}

// Runs on a thread whose working directory is the destination (see extract_runtime_archive): the writer's
// containment flags judge paths relative to it, so every path handed to the writer is relative.
std::optional<std::string> extract_here(const std::filesystem::path& archive_path) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), READ_BLOCK) != ARCHIVE_OK)
    return archive_text(reader.get());

  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  // The permission flag restores the entry's mode without applying the umask, so the mode has to
  // be trimmed beforehand. The three secure flags make the writer refuse "..", absolute paths and
  // writing through symbolic links already on disk, which the text checks below cannot see.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  std::uint64_t taken = 0;
  std::uint64_t declared = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Library codes get lower as they get worse: a mere warning passes, while a failed or fatal
    // status ends the extraction. The later comparisons with ARCHIVE_WARN work the same way.
    if (status < ARCHIVE_WARN) return archive_text(reader.get());

    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Adds the entry's size to the running total and checks for wraparound in one step, since a
    // wrapped total would look small and pass the limit below.
    if (size < 0 || __builtin_add_overflow(declared, static_cast<std::uint64_t>(size), &declared))
      return "Python archive size overflow";
    // Tested before the entry is written. Entry number 20000 still passes and the next is refused;
    // a total of exactly 536870912 bytes passes and one more does not.
    if (taken >= MAX_ENTRIES || declared > MAX_DECLARED_BYTES) return "Python archive exceeds extraction limits";
    ++taken;

    const char* raw_path = archive_entry_pathname(entry);
    std::optional<std::vector<std::string>> components = entry_components(raw_path ? raw_path : "");
    if (!components) return std::string(UNSAFE_ENTRY);

    const char* hard_target = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    const bool hard_link = hard_target != nullptr;
    const bool symbolic_link = !hard_link && type == AE_IFLNK;
    // Devices, pipes and sockets are refused. Hard links are exempt from the type test because
    // they are recognised by their target, whatever type the entry reports.
    if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return std::string(UNSAFE_ENTRY);

    // The writer gets the path rebuilt from the checked components, so what was checked and what
    // is created are the same text.
    archive_entry_set_pathname(entry, joined(*components).c_str());
    if (hard_link || symbolic_link) {
      const char* target = hard_link ? hard_target : archive_entry_symlink(entry);
      if (target == nullptr || *target == '\0') return "Python archive link lacks a target";
      std::vector<std::string> start;
      // A symbolic link is resolved from the folder that holds it, so the link's own name is
      // dropped: python/bin/python3 starts at python/bin. A hard link's target is counted from the
      // archive's root and starts empty.
      if (symbolic_link) start.assign(components->begin(), components->end() - 1);
      std::optional<std::vector<std::string>> resolved = resolve_link(std::move(start), target);
      if (!resolved) return "Python archive link escapes its runtime";
      // The writer looks up a hard link's target from its working directory, so it gets the
      // resolved path. A symbolic link keeps its original text, which the system resolves from the
      // link's folder.
      if (hard_link) archive_entry_set_hardlink(entry, joined(*resolved).c_str());
    }

    // Keeps the ordinary read, write and execute bits and drops set-user-ID, set-group-ID and
    // sticky: 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_xattr_clear(entry);

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      std::string text = archive_text(writer.get());
      if (is_containment_refusal(text)) return std::string(ESCAPED_ENTRY);
      return text;
    }
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader.get(), &block, &length, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) return archive_text(reader.get());
        // The offset is passed on because blocks of a sparse file need not follow one another
        // directly.
        if (archive_write_data_block(writer.get(), block, length, offset) < ARCHIVE_WARN)
          return archive_text(writer.get());
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return archive_text(writer.get());
  }
  // Folder times and modes are set last, once nothing more is written into them.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return archive_text(writer.get());
  return std::nullopt;
}

}  // namespace

std::string_view compiled_manifest() { return COMPILED_PYTHON_MANIFEST; }

// Tries the names in order and returns the first that fits, as a path where `which` can give one.
// Nothing means either that no candidate fits or that the gate has closed; the caller tells the
// two apart by asking the gate.
std::optional<std::string> find_system_python(unsigned lowest, unsigned highest, bool must_make_environments,
                                              const std::filesystem::path& working_dir, InstallGate& gate) {
  static constexpr std::array<std::string_view, 6> CANDIDATES = {"python3",     "python",      "python3.12",
                                                                 "python3.13", "python3.11", "python3.10"};
  for (const std::string_view name : CANDIDATES) {
    const std::string candidate(name);
    util::process::Options version;
    version.argv = {candidate, "--version"};
    version.cwd = working_dir;
    version.capture_limit = 64 * 1024;
    std::optional<util::process::Result> answer = gate.run(version);
    if (!answer) return std::nullopt;
    if (!answer->success()) continue;
    std::optional<PythonVersion> parsed = parse_python_version(output_of(*answer));
    // Both bounds are inclusive and refer to the minor version: 12 and 12 accept only 3.12, while
    // 10 and 13 accept 3.10 to 3.13.
    if (!parsed || !parsed->major_is_3 || parsed->minor < lowest || parsed->minor > highest) continue;

    if (must_make_environments) {
      // A Python without ensurepip (Debian's without python3-venv) would fail halfway through `-m venv`.
      util::process::Options check;
      // Isolated mode keeps Python's environment variables and the user's own packages out of the
      // check, so the modules must come from the installation itself.
      check.argv = {candidate, "-I", "-c",
                    fmt::format("import sys, ssl, venv, ensurepip; assert (3, {}) <= sys.version_info[:2] <= (3, {})",
                                lowest, highest)};
      check.cwd = working_dir;
      check.stdout_mode = util::process::Output::Discard;
      check.stderr_mode = util::process::Output::Discard;
      std::optional<util::process::Result> checked = gate.run(check);
      if (!checked) return std::nullopt;
      if (!checked->success()) continue;
    }

    util::process::Options which;
    which.argv = {"which", candidate};
    which.cwd = working_dir;
    which.stderr_mode = util::process::Output::Discard;
    which.capture_limit = 64 * 1024;
    std::optional<util::process::Result> located = gate.run(which);
    if (!located) return std::nullopt;
    // The candidate has just answered under its bare name, so that name remains a usable result
    // when `which` is absent or prints nothing.
    if (!located->success() || located->out.empty()) return candidate;
    std::string_view first_line = located->out;
    first_line = first_line.substr(0, first_line.find('\n'));
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    std::string path(util::trim_unicode_whitespace(util::utf8_lossy(first_line)));
    if (path.empty()) return candidate;
    return path;
  }
  return std::nullopt;
}

InterpreterResult ensure_python_interpreter(const std::filesystem::path& data_dir, bool strict,
                                            const std::filesystem::path& working_dir, InstallGate& gate,
                                            std::string_view manifest) {
  if (strict) {
    // The strict search skips the module check because the self-check in the next line covers the
    // same modules. If that check fails, control falls through to the managed runtime.
    if (std::optional<std::string> found = find_system_python(12, 12, false, working_dir, gate)) {
      if (!verify_python_interpreter(*found, working_dir, gate)) return {*found, std::nullopt};
    }
  } else if (std::optional<std::string> found = find_system_python(10, 13, true, working_dir, gate)) {
    return {*found, std::nullopt};
  }
  // An empty search result may just mean the gate closed midway; without this test a shutdown
  // would go on to wait for the installer lock.
  if (gate.closed()) return failure(std::string(SHUTDOWN_TEXT));

  InstallerLock& lock = installer_lock();
  // Held for the whole installation. A second caller waits, then finds the published folder and
  // only verifies it instead of downloading again.
  std::lock_guard guard(lock.mutex);
  if (lock.broken) return failure("Python installer lock failed");
  // A caller that waited through another's download may find the program stopping.
  if (gate.closed()) return failure(std::string(SHUTDOWN_TEXT));
  try {
    return ensure_managed_runtime(data_dir, working_dir, gate, manifest);
  } catch (...) {
    // The guard was taken outside the try, so the mutex is still held while the flag is written.
    // The exception itself goes on to the caller.
    lock.broken = true;
    throw;
  }
}

std::optional<std::string> verify_python_interpreter(const std::filesystem::path& interpreter,
                                                     const std::filesystem::path& working_dir, InstallGate& gate) {
  util::process::Options options;
  options.argv = {interpreter.string(), "-I", "-c", std::string(SELF_CHECK)};
  options.cwd = working_dir;
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  std::optional<util::process::Result> result = gate.run(options);
  // No result means the gate did not let the process run to its end, which is reported as a
  // shutdown and not as a broken Python.
  if (!result) return std::string(SHUTDOWN_TEXT);
  if (!result->started) return fmt::format("Could not start the app's Python runtime: {}", result->start_error);
  if (!result->success()) return "The app's Python runtime failed its Python 3.12/venv/SSL check.";
  return std::nullopt;
}

std::optional<std::string> download_runtime_archive(const Asset& asset, const std::filesystem::path& archive,
                                                    InstallGate& gate) {
  if (gate.closed()) return std::string(SHUTDOWN_TEXT);
  server::StreamedDownload download;
  download.url = asset.url;
  download.file = archive;
  download.expected_size = asset.size;
  download.expected_sha256 = asset.sha256;
  download.connect_timeout = std::chrono::seconds(30);
  download.whole_timeout = std::chrono::seconds(600);
  // Lets the transfer notice a shutdown while it is under way. The gate is captured by reference,
  // which holds because download_to_file returns before this function does.
  download.stop = [&gate] { return gate.closed(); };
  const server::DownloadOutcome outcome = server::download_to_file(download);
  using Failure = server::DownloadOutcome::Failure;
  switch (outcome.failure) {
    case Failure::None:
      return std::nullopt;
    case Failure::Stopped:
      return std::string(SHUTDOWN_TEXT);
    case Failure::Request:
    case Failure::Redirect:
    case Failure::Status:
      // A request that never got a success status is a failed download.
      return fmt::format("Could not download the app's Python runtime: {}", outcome.detail);
    case Failure::TooLong:
      return "Python runtime download exceeds its pinned size";
    case Failure::SizeMismatch:
    case Failure::Digest:
      return "Python runtime download failed its size/SHA-256 check. Retry the installation.";
    case Failure::CreateFile:
    case Failure::Body:
    case Failure::Write:
    case Failure::Rename:
      break;
  }
  // The client's own failures after the body began (a broken connection, the time limit) and the file
  // system's are their plain text.
  return outcome.detail;
}

std::optional<std::string> extract_runtime_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination) {
  // Made absolute before the worker changes folder, since a relative path would then be looked up
  // inside the destination.
  const std::filesystem::path absolute_archive = std::filesystem::absolute(archive);
  std::optional<std::string> outcome;
  // The writer's containment flags refuse absolute paths, so entries are written relative to the
  // destination: from a thread of its own whose working directory (unshared from the process) is there.
  // The rest of the program keeps its own.
  auto extract = [&outcome, &absolute_archive, &destination] {
    // Threads of a Linux process share one working directory. Unsharing must succeed before the
    // chdir, or the whole program would move to the destination.
    if (::unshare(CLONE_FS) != 0) {
      outcome = system_text(errno);
      return;
    }
    if (::chdir(destination.c_str()) != 0) {
      outcome = system_text(errno);
      return;
    }
    // An exception leaving a thread's function would end the program, so it is turned into the
    // error text here.
    try {
      outcome = extract_here(absolute_archive);
    } catch (const std::exception& error) {
      outcome = error.what();
    }
  };
  // Joined at once, so the captured references outlive the worker and the outcome can be read
  // without a lock.
  std::thread worker(extract);
  worker.join();
  return outcome;
}

}  // namespace quillmarsh::addons::python_runtime
