/*
 * Hands the page a JSON record of one media file, chosen in a dialog or waiting in the start-up
 * slot. Either way the record is registered in the app state before it is turned into JSON. With
 * no file the result is null, and a DirectFileError becomes a CommandError with the same text.
 */
#include "commands/direct_files.h"

#include "commands/arguments.h"
#include "app/state.h"
#include "util/log.h"

namespace quillmarsh::commands {
namespace {

nlohmann::json answer(const direct_file::DirectMediaFile& record) {
  try {
    return record.serialize();
  } catch (const direct_file::DirectFileError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

nlohmann::json pick_direct_media_file(shell::Shell& shell, app::AppState& state) {
  shell::FileDialogFilter filter{"Media files", {}};
  for (auto extension : direct_file::VIDEO_EXTENSIONS) filter.extensions.emplace_back(extension);
  for (auto extension : direct_file::IMAGE_EXTENSIONS) filter.extensions.emplace_back(extension);

  auto picked = shell.pick_file({filter});
  if (!picked) return nullptr;
  if (!picked->path) throw CommandError("selected media is not a local filesystem path");

  direct_file::DirectMediaFile record;
  try {
    record = direct_file::describe_media_path(*picked->path);
  } catch (const direct_file::DirectFileError& e) {
    throw CommandError(e.what());
  }
  direct_file::register_record(state, record);
  return answer(record);
}

nlohmann::json take_startup_media_file(direct_file::StartupMediaState& slot, app::AppState& state) {
  // The slot is emptied first, so if answer throws, a later call gets null and not the file again.
  auto taken = slot.take();
  if (!taken) return nullptr;
  direct_file::register_record(state, *taken);
  util::log::get("quillmarsh_lib::direct_file")->info("[DirectFile] opening startup media {}", taken->filename);
  return answer(*taken);
}

}  // namespace quillmarsh::commands
