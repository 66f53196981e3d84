/*
 * Turns a spooled multipart body into a file in a watched directory and imports it from there.
 * upload_image checks the boundary and passes the rest to the blocking pool, where upload_blocking
 * parses the form, settles name and folder, saves, imports and may queue tagging. FormReader notes
 * where the file's bytes lie instead of keeping them, and save_upload later copies that range out
 * of the same body. An exception while writing or importing removes the new file; a failure to
 * queue tagging leaves the upload in place.
 */
#include "routes/images/upload.h"

#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/multipart.h"
#include "app/state.h"
#include "services/file_tracker/contained_ops.h"
#include "services/images/image_files.h"
#include "services/importer/cleanup.h"
#include "services/importer/import.h"
#include "services/importer/media_kinds.h"
#include "services/task_queue.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillmarsh::routes::images {
namespace {

using server::AppError;
namespace multipart = server::multipart;

constexpr std::string_view INVALID_BOUNDARY_TEXT = "Invalid `boundary` for `multipart/form-data` request";
// Text fields are short; one that is not has no business being read whole.
constexpr std::size_t TEXT_FIELD_LIMIT = 64 * 1024;
// The spooled body is read in pieces of this size.
constexpr std::size_t READ_PIECE = 1024 * 1024;
constexpr std::size_t NAME_LIMIT = 255;
// The plain name is the first attempt, so the last one tried ends in "-9999".
constexpr int COLLISION_ATTEMPTS = 10000;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::images::upload"); }

// The file's place in the spooled body: `begin` is its first byte and `end` lies one past its
// last, so equal values mean an empty file.
struct FilePart {
  std::string client_name;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct Form {
  std::optional<FilePart> file;
  std::optional<std::string> directory_id;  // the text as sent
  bool auto_tag = false;
};

// Collects the form's fields: text fields by value, the file by its place
// in the body. A field given twice counts by its last occurrence.
class FormReader : public multipart::PartHandler {
 public:
  void part_begin(const multipart::PartHeaders& headers, std::uint64_t content_offset) override {
    // A part without a name gets the empty name, which matches none of the fields, so its content
    // is passed over.
    current_ = headers.name.value_or("");
    text_.clear();
    if (current_ == "file") {
      // Gathered in file_ and copied to the form in part_end, so a file part that breaks off never
      // appears in the form.
      file_.client_name = headers.filename.value_or("upload");
      file_.begin = content_offset;
    }
  }

  void part_data(std::string_view bytes) override {
    if (current_ != "directory_id" && current_ != "auto_tag") return;
    // Checked before appending, so text_ never grows past the limit. read_form turns the
    // ParseError into a 400.
    if (text_.size() + bytes.size() > TEXT_FIELD_LIMIT) throw multipart::ParseError();
    text_.append(bytes);
  }

  void part_end(std::uint64_t content_end) override {
    if (current_ == "file") {
      file_.end = content_end;
      form.file = file_;
    } else if (current_ == "directory_id") {
      form.directory_id = text_;
    } else if (current_ == "auto_tag") {
      // Assigned rather than combined, so a later "0" undoes an earlier "1". Any other spelling,
      // such as "True" or "on", means false.
      form.auto_tag = text_ == "1" || text_ == "true";
    }
    current_.clear();
  }

  // The message for a failure while `in_part` (reading a part's content) or between parts.
  std::string failure_message(bool in_part) const {
    const std::string reason(multipart::PARSE_ERROR_TEXT);
    if (in_part && current_ == "file") return "Failed to read file: " + reason;
    if (in_part && current_ == "directory_id") return "Failed to read directory_id: " + reason;
    if (in_part && current_ == "auto_tag") return "Failed to read auto_tag: " + reason;
    return "Multipart error: " + reason;
  }

  Form form;

 private:
  std::string current_;
  std::string text_;
  FilePart file_;
};

Form read_form(const server::SpooledBody* body, const std::string& boundary) {
  FormReader reader;
  multipart::Parser parser(boundary, reader);
  try {
    std::string piece(READ_PIECE, '\0');
    std::uint64_t offset = 0;
    // A null body feeds nothing and goes straight to finish(). Otherwise `offset` advances by what
    // was actually read, so a short read loses no bytes, and a read of zero ends the loop.
    for (std::size_t got; body && (got = body->read_at(offset, piece.data(), piece.size())) > 0; offset += got)
      parser.feed(std::string_view(piece.data(), got));
    // Kept inside the try so that a ParseError raised at the end of the body also becomes a 400.
    parser.finish();
  } catch (const multipart::ParseError&) {
    throw AppError::bad_request(reader.failure_message(parser.in_part()));
  }
  return std::move(reader.form);
}

// Creates `folder`/`name` exclusively, or "stem-N.ext" when taken.
std::pair<std::filesystem::path, util::UniqueFd> create_exclusively(int folder_fd,
                                                                    const std::filesystem::path& folder,
                                                                    const std::string& name) {
  // Splits at the last dot: "cat.tar.gz" becomes "cat.tar" and ".gz", so its first alternative is
  // "cat.tar-1.gz". A name whose only dot comes first is all stem.
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int attempt = 0; attempt < COLLISION_ATTEMPTS; ++attempt) {
    const std::string chosen = attempt == 0 ? name : stem + "-" + std::to_string(attempt) + extension;
    const auto path = folder / chosen;
    // O_EXCL makes the test for a free name and the creation one step, so two uploads of the same
    // name cannot end up in one file.
    util::UniqueFd fd(::openat(folder_fd, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return {path, std::move(fd)};
    // Only a taken name is worth another number; any other error would just repeat, so it ends the
    // search at once.
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "no free name for " + name);
}

// The upload is written relative to the held folder, so a folder swapped for
// a link meanwhile leads nowhere else.
std::filesystem::path save_upload(const server::SpooledBody* body, const FilePart& file,
                                  const services::file_tracker::HeldFolder& held, const std::filesystem::path& folder,
                                  const std::string& name) {
  try {
    auto [path, fd] = create_exclusively(held.fd.get(), folder, name);
    // Removal goes through the held descriptor and the bare name, so it acts in the folder where
    // the file was created even if the path has since come to mean another.
    const auto remove_made = [&, made = path.filename()] { ::unlinkat(held.fd.get(), made.c_str(), 0); };
    try {
      // The null check on `body` is not needed here, because a non-empty range can only come from
      // a body that was parsed. An empty file part leaves an empty file.
      if (file.end > file.begin) body->copy_to(fd.get(), file.begin, file.end - file.begin);
    } catch (...) {
      fd.reset();
      remove_made();
      throw;
    }
    // A delayed write error may show up only on closing, so the result is checked before the
    // upload counts as saved.
    if (const int error = fd.close(); error != 0) {
      remove_made();
      throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    }
    return path;
  } catch (const std::system_error& error) {
    // Only system errors are reworded here; any other exception from the copy passes through
    // unchanged after the cleanup above.
    throw AppError::internal(std::string("IO error: ") + error.what());
  }
}

// An empty optional becomes JSON null, so the answer has the same keys whatever the import
// returned.
nlohmann::json optional_json(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

// The directory's id as the form names it: always named, never guessed.
std::int64_t form_directory_id(const Form& form) {
  if (!form.directory_id) throw AppError::bad_request("directory_id is required");
  std::int64_t id = 0;
  try {
    server::extract_detail::parse_integer_text(*form.directory_id, id);
  } catch (const server::extract_detail::DecodeError&) {
    throw AppError::bad_request("Invalid directory_id");
  }
  return id;
}

// The checks on form, name and directory all come before save_upload, so a request they refuse has
// written nothing to the folder.
nlohmann::json upload_blocking(const std::shared_ptr<app::AppState>& state, const visibility::Viewer& viewer,
                               const std::shared_ptr<server::SpooledBody>& body, const std::string& boundary) {
  const Form form = read_form(body.get(), boundary);
  if (!form.file) throw AppError::bad_request("Missing file field");
  const std::string name = upload_file_name(form.file->client_name);
  // Tests the cleaned name, since that is the one the file is saved under, not the name as the
  // client sent it.
  if (!services::importer::is_supported_media_file(name)) throw AppError::bad_request("Unsupported media type");

  const auto& library = state->libraries.primary();
  const std::int64_t directory_id = form_directory_id(form);
  const auto folder = services::images::upload_folder(*library, directory_id, viewer);

  // The folder must really be the watched folder, not a link elsewhere.
  const auto held = services::file_tracker::hold_folder(services::file_tracker::WritePlaces::of_library(*library),
                                                        folder, false);
  if (!held) {
    // errno must still be the one hold_folder left, so no call that could change it may be put in
    // between. A folder closed to the server gets the same 404 as an absent directory.
    if (errno == EACCES) throw AppError::not_found("Directory not found");
    throw AppError::internal(std::string("IO error: cannot open ") + folder.string() + ": " + std::strerror(errno));
  }
  const auto path = save_upload(body.get(), *form.file, *held, folder, name);
  services::importer::ImportResult result;
  try {
    // Only an exception removes the file here. A result that comes back with a status other than
    // Imported is still answered normally, with its status and message.
    result = services::importer::import_file(*state, *library, path.string(), directory_id, false);
  } catch (...) {
    // The client is told the upload failed, so nothing of it stays behind.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }

  // The block dereferences image_id, so it relies on this test as well as on the client having
  // asked for tagging.
  if (result.status == services::importer::ImportStatus::Imported && result.image_id && form.auto_tag) {
    try {
      services::task_queue::enqueue_task(*state, services::task_queue::kTypeTag,
                                         {{"directory_id", directory_id}, {"image_id", *result.image_id}},
                                         std::nullopt, *result.image_id);
    } catch (const std::exception& error) {
      // Tagging is a courtesy on top of the upload, which succeeded.
      log()->warn("[Upload] Could not queue tagging for image {}: {}", *result.image_id, error.what());
    }
  }
  return {{"directory_id", directory_id},
          {"filename", optional_json(result.filename)},
          {"image_id", optional_json(result.image_id)},
          {"message", optional_json(result.message)},
          {"status", std::string(services::importer::import_status_text(result.status))}};
}

}  // namespace

// The steps run in order: "C:\pics\..cat.png" is cut to "..cat.png" and then to "cat.png". The
// UTF-8 repair comes before the length check because replacing bad bytes can make the name longer.
std::string upload_file_name(std::string_view client_name) {
  const auto cut = client_name.find_last_of("/\\");
  if (cut != std::string_view::npos) client_name.remove_prefix(cut + 1);
  std::string name = util::utf8_lossy(client_name);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  // A name of nothing but dots and blanks, ".." included, becomes empty here and ends up as
  // "upload".
  const auto start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  if (name.size() > NAME_LIMIT) {
    const auto dot = name.rfind('.');
    // An ending longer than 32 bytes, dot included, is not treated as an extension and is cut with
    // the rest.
    std::string extension = dot == std::string::npos || name.size() - dot > 32 ? "" : name.substr(dot);
    // With ".png", 251 bytes are left for the stem. name[keep] is the first byte dropped: if it is
    // the second byte of a two-byte character, keep falls to 250 and the result has 254 bytes.
    std::size_t keep = NAME_LIMIT - extension.size();
    // Cut on a character boundary, never inside one.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    name = name.substr(0, keep) + extension;
  }
  return name.empty() ? "upload" : name;
}

boost::asio::awaitable<server::Response> upload_image(server::RequestContext& context) {
  const auto content_type = context.request.header(server::http::field::content_type);
  auto boundary = content_type ? server::multipart::form_data_boundary(*content_type) : std::nullopt;
  // A missing Content-Type header and one without a usable boundary end the same way, before the
  // body is read.
  if (!boundary)
    co_return server::Response::text(server::http::status::bad_request, std::string(INVALID_BOUNDARY_TEXT));
  auto state = context.state;
  auto body = context.request.spooled_body;
  const auto viewer = visibility::viewer_of(context);
  // The work owns its copies of the state and body pointers, the viewer and the boundary, so it
  // does not depend on the request context while it runs on the pool.
  auto work = [state, viewer, body, boundary = std::move(*boundary)] {
    return upload_blocking(state, viewer, body, boundary);
  };
  co_return server::Response::json(co_await server::run_blocking(*state->blocking_pool, std::move(work)));
}

}  // namespace quillmarsh::routes::images
