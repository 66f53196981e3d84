// Unpacking LADA packages: real .tar.zst archives written by the release fixture's archive writer (Python's
// tarfile or hand-made headers, piped through the zstd tool), unpacked into a real folder. Every hostile entry
// is refused with its message, the edge cases of names, sizes and modes land as the installer needs them, the
// entry limit holds at a million, and a cancel ends the copy of a large file after the chunk in flight.
#include "addons/lada_install/extract.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace quillmarsh::addons::lada_install {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// These texts are compared whole with what extract_packages returns, so a change of wording there
// has to be made here too. Links, special files and duplicates share one message, so a case that
// expects NOT_PLAIN does not show by itself which of the three was found.
const std::string NOT_PLAIN = "LADA package contains links, special files, or duplicate entries";
const std::string OUTSIDE_RUNTIME = "LADA package contains a path outside its runtime";
const std::string OUTSIDE_MODELS = "LADA package contains a path outside its models";
const std::string OVER_SIZE = "LADA package exceeded its declared installed size";
const std::string TOO_MANY = "LADA package contains too many entries";
const std::string CANCELLED = "LADA installation was cancelled";

// The writer is used in two ways: run as a script by write_variant, and imported as the module
// `archives` from its parent folder by write_entries. Its file name therefore has to stay
// importable under that name.
const fs::path ARCHIVES = QUILLMARSH_LADA_ARCHIVES;

// Takes the arguments without the interpreter. A writer that fails throws, so the test ends with
// the writer's own error instead of a puzzling mismatch on an archive that is absent or half
// written.
void run_python(std::vector<std::string> argv) {
  util::process::Options options;
  options.argv = std::move(argv);
  options.argv.insert(options.argv.begin(), "python3");
  const util::process::Result result = util::process::run(options);
  if (!result.success()) throw std::runtime_error("archive writer failed: " + result.start_error + result.err);
}

// One of the writer's named archives, its entries below `root`.
void write_variant(const fs::path& archive, const std::string& variant, const std::string& root) {
  run_python({ARCHIVES.string(), archive.string(), variant, root});
}

// An archive of the entries given as a Python list of the writer's entry tuples.
void write_entries(const fs::path& archive, const std::string& entries) {
  // With -c, Python's sys.argv[0] is "-c" itself, so the folder is argv[1] and the archive
  // argv[2]. The entries are pasted into the program as an expression: they may call into
  // `archives`, as the huge-size case does, but cannot contain an import statement.
  run_python({"-c",
              "import sys; sys.path.insert(0, sys.argv[1]); import archives; "
              "archives.write_archive(sys.argv[2], " + entries + ")",
              ARCHIVES.parent_path().string(), archive.string()});
}

// The root follows from the name alone: "model_bundle" unpacks below models, every other name
// below runtime.
LadaPackageArchive package(const std::string& name, const fs::path& archive, std::uint64_t installed_size) {
  return {.name = name, .archive = archive, .installed_size = installed_size,
          .root = name == "model_bundle" ? "models" : "runtime"};
}

// The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so a 4755 that survived
// extraction would show up as 04755 and not pass for 0755. A path that cannot be read gives 0,
// which matches none of the expected modes.
unsigned permissions(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// On error fs::file_size returns the largest uintmax_t value. Turning that into 0 lets the cancel
// test poll a file that does not exist yet; otherwise its "at least 2 MiB" wait would be satisfied
// at once.
std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// One row of the table below. The rows use designated initializers, so they must name the fields
// in the order declared here. If both `variant` and `entries` are set, `variant` wins.
struct Case {
  std::string name;
  // A named archive of the writer (its entries below `archive_root`, or the package's root when empty) ...
  std::string variant = {};
  std::string archive_root = {};
  // ... or a Python list of entries.
  std::string entries = {};
  std::string package = "linux_x86_64_common";
  // An upper limit, not an exact size: the small archives of most rows hold far less than this 1
  // MiB and still unpack. Rows about the limit itself set 1000.
  std::uint64_t installed_size = 1 << 20;
  bool cancel_first = false;
  // nullopt stands for a package that unpacked; a text is the exact failure message.
  Done expected = std::nullopt;
  // Runs after refusals as well as successes, so a row can also pin down what a refused package
  // leaves in the folder.
  std::function<void(const fs::path& destination)> check = {};
};

// GoogleTest prints a parameter through this operator when a row fails; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class LadaExtractCases : public ::testing::TestWithParam<Case> {};

// Writes the archive, unpacks it as the only package into an empty staging folder, then compares
// the result and looks at the files. The comparison is an EXPECT, so `check` still runs when the
// message differs and both findings are reported together.
TEST_P(LadaExtractCases, UnpacksOrRefuses) {
  const Case& c = GetParam();
  TempDir dir;
  const fs::path archive = dir / "package.tar.zst";
  const LadaPackageArchive item = package(c.package, archive, c.installed_size);
  // An empty `archive_root` means the root the package expects. Setting it apart builds a
  // mismatch: "runtime" inside "model_bundle" gives otherwise plain entries that must be refused
  // for their place alone.
  if (!c.variant.empty())
    write_variant(archive, c.variant, c.archive_root.empty() ? item.root : c.archive_root);
  else
    write_entries(archive, c.entries);
  const fs::path destination = dir / "staging";
  fs::create_directory(destination);
  const std::atomic<bool> cancel{c.cancel_first};

  EXPECT_EQ(extract_packages({item}, destination, cancel), c.expected);
  if (c.check) c.check(destination);
}

// Has to match, byte for byte, what the writer's "plain" variant stores as bin/tool.
const std::string TOOL = "#!/bin/sh\nexit 0\n";

// The row's name becomes the last part of the test's name, so it must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    LadaExtract, LadaExtractCases,
    ::testing::Values(
        Case{.name = "plain_runtime",
             .variant = "plain",
             .check =
                 [](const fs::path& d) {
                   EXPECT_EQ(test::read_file(d / "runtime/bin/tool"), TOOL);
                   EXPECT_EQ(permissions(d / "runtime/bin/tool"), 0755u);
                   EXPECT_EQ(test::read_file(d / "runtime/share/readme.txt"), "hello\n");
                   EXPECT_EQ(permissions(d / "runtime/share/readme.txt"), 0644u);
                 }},
        Case{.name = "plain_models",
             .variant = "plain",
             .package = "model_bundle",
             .check = [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "models/bin/tool"), TOOL); }},
        Case{.name = "runtime_tool_in_model_bundle",
             .variant = "plain",
             .archive_root = "runtime",
             .package = "model_bundle",
             .expected = OUTSIDE_MODELS},
        Case{.name = "symlink", .variant = "symlink", .expected = NOT_PLAIN},
        Case{.name = "hardlink_inside_the_package", .variant = "hardlink", .expected = NOT_PLAIN},
        Case{.name = "character_device", .variant = "chardev", .expected = NOT_PLAIN},
        Case{.name = "fifo", .variant = "fifo", .expected = NOT_PLAIN},
        // libarchive reads a contiguous file (and any flag it does not know) as a regular one.
        Case{.name = "contiguous_file",
             .entries = R"([("dir", "runtime"), ("raw", "runtime/c", {"typeflag": b"7"})])",
             .expected = NOT_PLAIN},
        Case{.name = "dotdot",
             .variant = "dotdot",
             .expected = OUTSIDE_RUNTIME,
             .check = [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "etc")); }},
        Case{.name = "absolute", .variant = "absolute", .expected = OUTSIDE_RUNTIME},
        Case{.name = "dot_prefix", .variant = "dot_prefix", .expected = OUTSIDE_RUNTIME},
        Case{.name = "models_in_runtime_package", .variant = "wrong_root", .expected = OUTSIDE_RUNTIME},
        Case{.name = "runtime_in_model_bundle",
             .variant = "wrong_root",
             .package = "model_bundle",
             .expected = OUTSIDE_MODELS},
        Case{.name = "empty_path",
             .entries = R"([("dir", "runtime"), ("raw", "", {})])",
             .expected = OUTSIDE_RUNTIME},
        Case{.name = "duplicate_with_repeated_separator",
             .variant = "duplicate",
             .expected = NOT_PLAIN,
             .check = [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "runtime/a"), "one"); }},
        Case{.name = "repeated_separators_and_dots_dropped",
             .entries = R"([("file", "runtime//bin/./tool", b"t", 0o700)])",
             .check =
                 [](const fs::path& d) {
                   // The archive holds no directory entries at all, so this also shows that
                   // missing parent folders are made on the way to a file.
                   EXPECT_EQ(test::read_file(d / "runtime/bin/tool"), "t");
                   // 0700 differs from both 0755 and 0644, so it can only have come from the
                   // entry's header and not from a default.
                   EXPECT_EQ(permissions(d / "runtime/bin/tool"), 0700u);
                 }},
        Case{.name = "root_directory_with_and_without_separator",
             .entries = R"([("raw", "runtime", {"typeflag": b"5"}), ("dir", "runtime/"), ("dir", "runtime/lib")])",
             .check = [](const fs::path& d) { EXPECT_TRUE(fs::is_directory(d / "runtime/lib")); }},
        Case{.name = "gnu_long_name_and_pax_path",
             .entries = R"([("file", "runtime/" + "l" * 150, b"long"), ("pax_file", "runtime/" + "p" * 150, b"pax"),
                            ("pax_file", "runtime/caf\u00e9", b"utf-8")])",
             .check =
                 [](const fs::path& d) {
                   // "runtime/" and 150 letters make 158 bytes, more than the 100 of a tar
                   // header's name field, and the last component alone is too long for it. The
                   // name must therefore come whole from the extra record before the entry.
                   EXPECT_EQ(test::read_file(d / ("runtime/" + std::string(150, 'l'))), "long");
                   EXPECT_EQ(test::read_file(d / ("runtime/" + std::string(150, 'p'))), "pax");
                   EXPECT_EQ(test::read_file(d / "runtime/caf\xc3\xa9"), "utf-8");
                 }},
        Case{.name = "sizes_exactly_installed_size",
             .variant = "exact_size",
             .installed_size = 1000,
             .check = [](const fs::path& d) { EXPECT_EQ(size_or_zero(d / "runtime/b"), 400u); }},
        Case{.name = "sizes_one_byte_over",
             .variant = "one_byte_more",
             .installed_size = 1000,
             .expected = OVER_SIZE,
             .check =
                 [](const fs::path& d) {
                   // The first file takes 600 of the 1000 bytes and stays on disk after the
                   // failure; extraction does not undo what it has already written.
                   EXPECT_EQ(size_or_zero(d / "runtime/a"), 600u);
                   // Tested with exists, because size_or_zero could not tell a missing file from
                   // an empty one. The entry that passes the limit is refused before its file is
                   // created.
                   EXPECT_FALSE(fs::exists(d / "runtime/b"));
                 }},
        // A declared size is refused before its file exists, whether its data follows or not.
        Case{.name = "one_huge_declared_size",
             .entries = R"([("file", "runtime/a", b"a"),
                            ("bytes", archives.ustar_header("runtime/b", size=0o77777777777))])",
             .expected = OVER_SIZE,
             .check = [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "runtime/b")); }},
        Case{.name = "mode_4755_loses_set_user_id",
             .variant = "mode_4755",
             .check = [](const fs::path& d) { EXPECT_EQ(permissions(d / "runtime/tool"), 0755u); }},
        Case{.name = "mode_not_octal",
             .variant = "mode_not_octal",
             .check = [](const fs::path& d) { EXPECT_EQ(permissions(d / "runtime/odd"), 0644u); }},
        // libarchive would read "0000789" as 07: the field is judged whole.
        Case{.name = "mode_partly_octal",
             .variant = "mode_partly_octal",
             .check = [](const fs::path& d) { EXPECT_EQ(permissions(d / "runtime/odd"), 0644u); }},
        Case{.name = "truncated_zstd_stream",
             .variant = "truncated",
             .expected = "Failed to read LADA package: the compressed data ends inside a zstd frame"},
        Case{.name = "bad_header_checksum",
             .variant = "bad_checksum",
             .expected = "Failed to read LADA package: Damaged tar archive",
             .check = [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "runtime/bin/tool"), TOOL); }},
        Case{.name = "directory_over_a_file",
             .entries = R"([("file", "runtime/x", b"x"), ("dir", "runtime/x/y")])",
             .expected = "Failed to create LADA package directory: Not a directory"},
        Case{.name = "file_over_a_directory",
             .entries = R"([("dir", "runtime/x"), ("file", "runtime/x", b"x")])",
             .expected = "Failed to extract LADA package: Is a directory"},
        Case{.name = "cancelled_before_the_first_entry",
             .variant = "plain",
             .cancel_first = true,
             .expected = CANCELLED,
             .check = [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "runtime")); }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Neither archive gets as far as an entry, so the declared size of 10 plays no part in the result.
TEST(LadaExtract, ArchiveProblemsBeforeTheTar) {
  TempDir dir;
  const fs::path destination = dir / "staging";
  fs::create_directory(destination);
  const std::atomic<bool> cancel{false};
  EXPECT_EQ(extract_packages({package("linux_x86_64_common", dir / "missing.tar.zst", 10)}, destination, cancel),
            Done("Failed to open LADA package: No such file or directory"));
  // Long enough for several 512-byte tar blocks, but without the magic number that starts a zstd
  // frame, so the error comes from the decompression and not from the tar reader.
  test::write_file(dir / "plain.tar.zst", std::string(2048, 'x'));
  EXPECT_EQ(extract_packages({package("linux_x86_64_common", dir / "plain.tar.zst", 10)}, destination, cancel),
            Done("Failed to read LADA package: Unknown frame descriptor"));
}

// The declared sizes fit exactly: "common" and "b" are 6 + 1 = 7 bytes, "cuda" is 4, "weights" is
// 7. A running total across packages would fail at the second one, and a shared set of paths would
// refuse the second runtime/a as a duplicate. The order of the list decides which content remains.
TEST(LadaExtract, SameFileInTwoPackagesTheLaterReplaces) {
  TempDir dir;
  write_entries(dir / "common.tar.zst", R"([("file", "runtime/a", b"common"), ("file", "runtime/b", b"b")])");
  write_entries(dir / "cuda.tar.zst", R"([("file", "runtime/a", b"cuda")])");
  write_entries(dir / "models.tar.zst", R"([("file", "models/m", b"weights")])");
  const fs::path destination = dir / "staging";
  fs::create_directory(destination);
  const std::atomic<bool> cancel{false};
  // Each package is held to its own size, as each has its own set of paths.
  EXPECT_EQ(extract_packages({package("linux_x86_64_common", dir / "common.tar.zst", 7),
                              package("linux_x86_64_cuda", dir / "cuda.tar.zst", 4),
                              package("model_bundle", dir / "models.tar.zst", 7)},
                             destination, cancel),
            std::nullopt);
  EXPECT_EQ(test::read_file(destination / "runtime/a"), "cuda");
  EXPECT_EQ(test::read_file(destination / "runtime/b"), "b");
  EXPECT_EQ(test::read_file(destination / "models/m"), "weights");
}

TEST(LadaExtract, FirstFailureEndsBeforeLaterPackagesAreOpened) {
  TempDir dir;
  write_variant(dir / "common.tar.zst", "symlink", "runtime");
  const fs::path destination = dir / "staging";
  fs::create_directory(destination);
  const std::atomic<bool> cancel{false};
  // The second archive does not exist. Had it been opened, whether up front or after the failure,
  // the result could have been the message about opening instead of the one about the symlink.
  EXPECT_EQ(extract_packages({package("linux_x86_64_common", dir / "common.tar.zst", 1000),
                              package("linux_x86_64_cuda", dir / "missing.tar.zst", 1000)},
                             destination, cancel),
            Done(NOT_PLAIN));
}

// The limit counts entries of every kind. Most of these are the root's directory entry again, which costs the
// file system one look-up: a million empty files would take the file system about a minute to create and remove
// on their own, and test its speed rather than the limit. The last entry is an empty file.
void write_many_entries(const fs::path& archive, std::uint64_t directories) {
  // The "repeat" tuple has the writer emit one entry many times, so the text passed to Python
  // stays short. The archive holds `directories` + 1 entries in all.
  write_entries(archive, "[(\"repeat\", " + std::to_string(directories) +
                             ", (\"dir\", \"runtime\")), (\"file\", \"runtime/last\", b\"\")]");
}

TEST(LadaExtract, AMillionEntriesPass) {
  TempDir dir;
  // One less than the limit in directories, plus the file, makes exactly MAX_PACKAGE_ENTRIES. A
  // repeated directory is accepted where a repeated file would be refused, and an installed size
  // of 0 suffices because no entry carries data.
  write_many_entries(dir / "many.tar.zst", MAX_PACKAGE_ENTRIES - 1);
  const fs::path destination = dir / "staging";
  fs::create_directory(destination);
  const std::atomic<bool> cancel{false};
  EXPECT_EQ(extract_packages({package("linux_x86_64_common", dir / "many.tar.zst", 0)}, destination, cancel),
            std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(destination / "runtime/last"));
}

TEST(LadaExtract, TheMillionAndFirstEntryFails) {
  TempDir dir;
  // The directories alone use up the limit, so the file is the first entry beyond it. The checks
  // below show that it is refused before it is created, while the directory made earlier stays.
  write_many_entries(dir / "many.tar.zst", MAX_PACKAGE_ENTRIES);
  const fs::path destination = dir / "staging";
  fs::create_directory(destination);
  const std::atomic<bool> cancel{false};
  EXPECT_EQ(extract_packages({package("linux_x86_64_common", dir / "many.tar.zst", 0)}, destination, cancel),
            Done(TOO_MANY));
  EXPECT_TRUE(fs::is_directory(destination / "runtime"));
  EXPECT_FALSE(fs::exists(destination / "runtime/last"));
}

// The archive reaches the extraction through a FIFO that the test fills, so the copy of the large file waits
// for the test instead of racing it: the test lets part of the file through, waits until the file on disk has
// grown, sets the flag, and then offers the rest. The copy stops after the chunk in flight.
TEST(LadaExtract, CancelDuringALargeFileEndsAfterTheCurrentChunk) {
  // Must equal the size of runtime/big written below. It is also the declared installed size, so
  // the size limit cannot be what ends the copy.
  constexpr std::size_t WHOLE = 64u << 20;
  constexpr std::size_t FIRST_PART = 8u << 20;
  TempDir dir;
  const fs::path archive = dir / "big.tar.zst";
  // Random bytes do not compress, so a position in the archive is close to the same position in
  // the file, and 8 MiB let through yields at most about 8 MiB on disk. Repetitive data would
  // shrink so far that the whole file would pass in the first part.
  write_entries(archive, R"([("dir", "runtime"), ("file", "runtime/big", __import__("os").urandom(64 << 20))])");
  const std::string bytes = test::read_file(archive);
  // The checks that can leave the test early stand before the thread is started: destroying a
  // std::thread that has not been joined ends the program. After that point the test uses only
  // EXPECT.
  ASSERT_GT(bytes.size(), FIRST_PART + (2u << 20));
  const fs::path fifo = dir / "feed.tar.zst";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::mutex mutex;
  std::condition_variable released;
  bool rest_may_follow = false;
  std::thread feeder([&] {
    // A write after the extraction has closed its end fails with EPIPE; the signal stays on this thread.
    sigset_t pipe_only;
    // The default action of SIGPIPE would end the whole test program. With the signal blocked,
    // write returns -1 and `send` gives up with false.
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    // Opening a FIFO for writing blocks until a reader opens it, so the feeder waits here until
    // the extraction has opened the archive.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Sends the bytes from `from` up to but not including `to`. A write may take only part of
    // them, and it blocks while the FIFO is full, so the feeder moves at the pace of the
    // extraction.
    auto send = [&](std::size_t from, std::size_t to) {
      while (from < to) {
        const ssize_t wrote = ::write(fd, bytes.data() + from, to - from);
        if (wrote <= 0) return false;
        from += static_cast<std::size_t>(wrote);
      }
      return true;
    };
    if (send(0, FIRST_PART)) {
      std::unique_lock lock(mutex);
      // The predicate makes this correct even when the release comes before the feeder gets here:
      // the flag is already true and it does not sleep.
      released.wait(lock, [&] { return rest_may_follow; });
      lock.unlock();
      // The result is ignored, since the extraction is expected to close its end before everything
      // is sent.
      send(FIRST_PART, bytes.size());
    }
    ::close(fd);
  });

  const fs::path destination = dir / "staging";
  fs::create_directory(destination);
  std::atomic<bool> cancel{false};
  // Needs a thread of its own, because the extraction blocks on the FIFO while this thread watches
  // the file and sets the flag.
  auto extraction = std::async(std::launch::async, [&] {
    return extract_packages({package("linux_x86_64_cuda", fifo, WHOLE)}, destination, cancel);
  });
  const fs::path big = destination / "runtime/big";
  // Waits for 2 MiB, not the full 8, because part of what was sent may still sit in the FIFO or in
  // the buffers of the decompression and the copy.
  EXPECT_TRUE(test::eventually([&] { return size_or_zero(big) >= (2u << 20); }));
  // Must come before the release below. In the other order the rest could flow through and the
  // copy finish before the flag was seen.
  cancel = true;
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the change cannot fall between the feeder's look at the flag and its
    // going to sleep, where the notification would be lost.
    rest_may_follow = true;
  }
  released.notify_all();
  // get() waits for the extraction to end. With no reader left, a feeder still blocked in a write
  // gets its error and returns, so the join that follows completes.
  EXPECT_EQ(extraction.get(), Done(CANCELLED));
  feeder.join();
  // Everything let through before the flag, and at most the one chunk that was waiting for more.
  const std::uintmax_t written = size_or_zero(big);
  EXPECT_GE(written, 2u << 20);
  EXPECT_LE(written, FIRST_PART + TRANSFER_BUFFER_BYTES);
  // Holds on its own that the copy was cut short, even if TRANSFER_BUFFER_BYTES were ever raised
  // so far that the bound above no longer excluded the whole file.
  EXPECT_LT(written, WHOLE);
}

TEST(LadaExtract, PathRule) {
  struct Row {
    std::string path;
    // The cleaned path relative to the staging folder, or nullopt when the entry must be refused.
    std::optional<std::string> accepted;
  };
  // Empty and "." components are dropped only after the root, so "./runtime/x" is refused although
  // it names the same place. ".." is refused wherever it stands, even in "runtime/x/..", which
  // would stay inside. "runtimes/x" and "runtime.." show that the first component is compared
  // whole and not as a prefix.
  for (const Row& row : std::vector<Row>{{"runtime", "runtime"},
                                         {"runtime/", "runtime"},
                                         {"runtime//bin/./tool", "runtime/bin/tool"},
                                         {"runtime/bin/.", "runtime/bin"},
                                         {"runtime/bin/", "runtime/bin"},
                                         {"", std::nullopt},
                                         {"/", std::nullopt},
                                         {"/runtime/x", std::nullopt},
                                         {"./runtime/x", std::nullopt},
                                         {".", std::nullopt},
                                         {"runtime/../etc/x", std::nullopt},
                                         {"runtime/x/..", std::nullopt},
                                         {"models/x", std::nullopt},
                                         {"runtimes/x", std::nullopt},
                                         {"runtime..", std::nullopt}}) {
    EXPECT_EQ(package_entry_path(row.path, "runtime"), row.accepted) << row.path;
  }
}

TEST(LadaExtract, ModeField) {
  using namespace std::string_view_literals;
  struct Row {
    // Each field is the full 8 bytes of the header. The sv suffix keeps the NUL bytes; a plain
    // literal would end at the first one, leaving the row of eight NULs empty.
    std::string_view field;
    std::optional<std::uint32_t> value;
  };
  // Spaces may stand before and after the digits but not between them. 04755 comes back with its
  // set-user-ID bit, which is dropped later, when the file is made. In the last row the high bit
  // of the first byte marks a binary number: 0x01ed is 493, which is 0755. nullopt keeps an
  // unreadable field apart from a real mode of 0.
  for (const Row& row : std::vector<Row>{{"0000644\0"sv, 0644},
                                         {"0004755\0"sv, 04755},
                                         {"   755 \0"sv, 0755},
                                         {"0000644 "sv, 0644},
                                         {"\0\0\0\0\0\0\0\0"sv, std::nullopt},
                                         {"rw-r--r\0"sv, std::nullopt},
                                         {"0000789\0"sv, std::nullopt},
                                         {"00 0644\0"sv, std::nullopt},
                                         {"\x80\0\0\0\0\0\x01\xed"sv, 0755}}) {
    // PrintToString escapes the NUL and other unprintable bytes, so the failing row can be
    // recognised in the output.
    EXPECT_EQ(parse_tar_mode_field(row.field), row.value) << ::testing::PrintToString(std::string(row.field));
  }
}

}  // namespace
}  // namespace quillmarsh::addons::lada_install
