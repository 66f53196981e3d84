#include "services/create/placement.h"

#include "services/catalog/libraries.h"
#include "services/context.h"
#include "services/create/destination.h"
#include "services/create/generation_record.h"
#include "services/create/ledger.h"
#include "services/create/sidecar_writer.h"
#include "services/importer/image_codec.h"
#include "services/importer/import.h"
#include "services/metadata/png_text.h"
#include "services/metadata/sidecar.h"
#include "services/metadata/file_access.h"
#include "util/domain_error.h"
#include "util/unique_fd.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quillmarsh::services::create {

namespace fs = std::filesystem;
using util::DomainError;

namespace {

constexpr std::array<unsigned char, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t SNIFF_BYTES = 16;

std::atomic<bool> force_link_fallback{false};

[[noreturn]] void throw_io(std::string_view text) { throw DomainError::from_io(std::runtime_error(std::string(text))); }
// The system's words and the error number, as every "IO error" of the program says them.
[[noreturn]] void throw_errno(int error) { throw_io(metadata::detail::system_error_text(error)); }

// The first bytes of the download (at most SNIFF_BYTES): only PNG's magic
// number is taken.
bool starts_as_png(const fs::path& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno(errno);
  std::array<unsigned char, SNIFF_BYTES> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t read = ::read(fd.get(), head.data() + got, head.size() - got);
    if (read < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got >= PNG_SIGNATURE.size() && std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), head.begin());
}

// Decodes every row once and throws the pixels away: a file that cannot be
// decoded whole, or is larger than the limits, is no output worth storing.
// The rows are pulled on this thread, a strip at a time from the top, so
// memory stays a few rows wide and the first failing row fails the whole
// check (a sink over libvips' worker threads can finish without reporting a
// failure one of them met). An interlaced picture has to be decoded whole,
// and is held to the decoder's memory limit.
constexpr int DECODE_STRIP_ROWS = 16;

bool decodes_within_limits(const fs::path& path) {
  importer::ensure_image_codec();
  try {
    return importer::run_vips_work([&] {
      auto picture = vips::VImage::pngload(path.c_str(), vips::VImage::option()
                                                             ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                             ->set("fail_on", VIPS_FAIL_ON_ERROR));
      if (picture.width() > MAX_OUTPUT_SIDE || picture.height() > MAX_OUTPUT_SIDE) return false;
      const bool interlaced =
          vips_image_get_typeof(picture.get_image(), "interlaced") != 0 && picture.get_int("interlaced") != 0;
      const std::uint64_t decoded_bytes = static_cast<std::uint64_t>(picture.width()) * picture.height() *
                                          picture.bands() * vips_format_sizeof(picture.format());
      if (interlaced && decoded_bytes > MAX_DECODER_MEMORY) return false;
      auto rows = picture.region();
      for (int top = 0; top < picture.height(); top += DECODE_STRIP_ROWS)
        rows.prepare(0, top, picture.width(), std::min(DECODE_STRIP_ROWS, picture.height() - top));
      return true;
    });
  } catch (const importer::VipsFailure&) {
    return false;
  } catch (const vips::VError&) {
    return false;
  }
}

db::DbPool::Connection directory_connection(const db::library::Library& library, std::int64_t directory_id) {
  std::optional<db::DbPool> pool;
  try {
    pool = library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception& error) {
    throw DomainError::internal(error.what());
  }
  return catalog::connect(*pool);
}

std::string stored_name(std::string_view sha256, std::uint64_t n) {
  std::string name = "tarvo-" + std::string(sha256);
  if (n > 0) name += "-" + std::to_string(n);
  return name + ".png";
}

enum class MoveResult { Moved, Taken };

// Gives the temporary file the name `target` in the folder `folder`, never
// replacing what holds that name: an atomic rename that refuses an
// existing name, or where the file system has none, a hard link (which
// refuses one too) and the removal of the temporary name.
MoveResult move_without_replacing(int folder, const char* from, const char* target) {
  if (!force_link_fallback.load()) {
    if (::renameat2(folder, from, folder, target, RENAME_NOREPLACE) == 0) return MoveResult::Moved;
    const int failure = errno;
    if (failure == EEXIST) return MoveResult::Taken;
    if (failure != EINVAL && failure != ENOSYS && failure != EOPNOTSUPP) throw_errno(failure);
  }
  if (::linkat(folder, from, folder, target, 0) != 0) {
    const int failure = errno;
    if (failure == EEXIST) return MoveResult::Taken;
    throw_errno(failure);
  }
  if (::unlinkat(folder, from, 0) != 0) {
    const int failure = errno;
    // The file must not stay under two names: the new one goes again.
    ::unlinkat(folder, target, 0);
    throw_errno(failure);
  }
  return MoveResult::Moved;
}

struct Placed {
  fs::path target;
  bool is_new = false;
};

// Step by step through the stored names until the file lies under one:
// moved there, or an identical file found there already.
Placed place_file(const fs::path& destination, OutputTempFile& temp, std::string_view sha256) {
  if (temp.path().parent_path() != destination) throw_io("the temporary file does not lie in the destination folder");
  const util::UniqueFd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw_errno(errno);
  const std::string from = temp.path().filename().string();
  for (std::uint64_t n = 0;; ++n) {
    const std::string name = stored_name(sha256, n);
    const fs::path target = destination / name;
    if (move_without_replacing(folder.get(), from.c_str(), name.c_str()) == MoveResult::Moved) {
      temp.forget_path();
      return {target, true};
    }
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(errno);
    if (S_ISREG(info.st_mode) && sha256_file_hex(target) == sha256) {
      temp.remove();
      return {target, false};
    }
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A new stored file that did not make it into the library goes again, with
// the sidecar written for it.
void remove_stored(const fs::path& destination, const fs::path& target, bool with_sidecar) {
  remove_quietly(target);
  if (!with_sidecar) return;
  const util::UniqueFd folder(::open((destination / metadata::SIDECAR_FOLDER).c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) ::unlinkat(folder.get(), (target.filename().string() + ".json").c_str(), 0);
}

// The ledger's audit record: the stored file's text chunks and the
// controller's answer as JSON text, as one compact object of strings.
std::string ledger_metadata_text(metadata::PngTextMap chunks, const nlohmann::json& generation) {
  try {
    nlohmann::json object = nlohmann::json::object();
    for (auto& [keyword, text] : chunks) object[keyword] = std::move(text);
    object["tarvo_create_execution"] = generation.dump();
    return object.dump();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

nlohmann::ordered_json to_json(const CreateImportResponse& response) {
  return nlohmann::ordered_json{{"library_id", response.library_id}, {"directory_id", response.directory_id},
                                {"image_id", response.image_id},     {"sha256", response.sha256},
                                {"filename", response.filename},     {"status", response.status}};
}

std::string sha256_file_hex(const fs::path& path) {
  auto digest = metadata::file_sha256_hex(path.string());
  if (auto* error = std::get_if<metadata::ReadError>(&digest)) throw_io(error->message);
  return std::get<std::string>(std::move(digest));
}

bool image_file_reference_exists(SQLite::Database& directory_db, std::int64_t image_id, std::string_view path) {
  SQLite::Statement query(directory_db, "SELECT EXISTS(SELECT 1 FROM image_files WHERE image_id=?1 AND original_path=?2)");
  query.bind(1, image_id);
  query.bind(2, std::string(path));
  query.executeStep();
  return query.getColumn(0).getInt64() != 0;
}

CreateImportResponse import_output_blocking(const ServiceContext& context, OutputWorkItem item) {
  const db::library::Library& library = *item.library;
  if (!context.libraries.is_mounted(library.uuid()))
    throw DomainError::invalid("Selected library was unmounted while saving");
  if (resolve_image_directory(library, item.directory_id) != item.destination)
    throw DomainError::invalid("Destination changed while saving");

  if (!starts_as_png(item.temp.path())) throw DomainError::invalid("Only generated PNG images can be imported");
  if (!decodes_within_limits(item.temp.path()))
    throw DomainError::invalid("Generation output is not a valid supported PNG");

  // From here to the record, this library's imports wait for each other.
  auto ledger = ImportLedger::open(library.root());
  const nlohmann::json* generation = &item.metadata;

  if (auto row = ledger.find(item.session_id, item.output_id, item.directory_id)) {
    const fs::path candidate = item.destination / row->filename;
    bool referenced = false;
    {
      auto connection = directory_connection(library, item.directory_id);
      try {
        referenced = image_file_reference_exists(*connection, row->image_id, candidate.string());
      } catch (const std::exception& error) {
        throw DomainError::from_sqlite(error);
      }
    }
    std::error_code error;
    if (referenced && fs::is_regular_file(candidate, error) && sha256_file_hex(candidate) == row->sha256 &&
        row->sha256 == item.sha256) {
      write_generation_sidecar(candidate, item.sha256, generation);
      return {library.uuid(), item.directory_id, row->image_id, item.sha256, row->filename, "existing"};
    }
  }

  const Placed placed = place_file(item.destination, item.temp, item.sha256);

  try {
    write_generation_sidecar(placed.target, item.sha256, generation);
  } catch (...) {
    if (placed.is_new) remove_stored(item.destination, placed.target, false);
    throw;
  }

  importer::ImportResult imported;
  try {
    imported = importer::import_file(context, library, placed.target.string(), item.directory_id, false);
  } catch (...) {
    if (placed.is_new) remove_stored(item.destination, placed.target, true);
    throw;
  }
  if (imported.status == importer::ImportStatus::Error) {
    if (placed.is_new) remove_stored(item.destination, placed.target, true);
    throw DomainError::invalid(imported.message.value_or("Could not import output"));
  }
  if (!imported.image_id) throw DomainError::internal("Import returned no image identity");
  const std::int64_t image_id = *imported.image_id;

  auto chunks = metadata::read_png_text_chunks(placed.target.string());
  metadata::PngTextMap texts;
  if (auto* read = std::get_if<metadata::PngTextMap>(&chunks)) texts = std::move(*read);

  {
    auto connection = directory_connection(library, item.directory_id);
    std::optional<std::string_view> prompt;
    if (auto found = texts.find("prompt"); found != texts.end()) prompt = found->second;
    update_image_prompt_fields(*connection, image_id, prompt, generation);
  }

  const std::string filename = placed.target.filename().string();
  ledger.record({item.session_id, item.output_id, item.directory_id, image_id, item.sha256, filename,
                 ledger_metadata_text(std::move(texts), item.metadata)});
  return {library.uuid(), item.directory_id, image_id, item.sha256, filename, placed.is_new ? "imported" : "existing"};
}

namespace testing {
void set_link_fallback(bool always) { force_link_fallback.store(always); }
}  // namespace testing

}  // namespace quillmarsh::services::create
