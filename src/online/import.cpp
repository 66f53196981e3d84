#include "online/import.h"

#include "app/state.h"

#include <stdexcept>

namespace quillmarsh::online {

nlohmann::json import_answer_json(const ImportAnswer&) { throw std::logic_error("import_answer_json not built"); }

boost::asio::awaitable<ImportAnswer> import_remote_item(const app::AppState&, const std::string&, const std::string&,
                                                        const ImportRequest&, const services::visibility::Viewer&) {
  throw std::logic_error("import_remote_item not built");
  co_return ImportAnswer{};
}

void clear_import_staging(const std::filesystem::path&, std::filesystem::file_time_type) {}

}  // namespace quillmarsh::online
