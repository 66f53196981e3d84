#include "services/migration/copy_run.h"

#include "services/context.h"

#include <stdexcept>

namespace quillmarsh::services::migration {

std::string directory_display_name(const std::string&, const std::optional<std::string>&) {
  throw std::logic_error("not built yet");
}

boost::asio::awaitable<void> run_migration(std::shared_ptr<ServiceContext>, std::shared_ptr<MigrationJob>,
                                           std::vector<std::int64_t>, std::uint64_t) {
  throw std::logic_error("not built yet");
  co_return;
}

std::int64_t count_source_images(ServiceContext&, const std::vector<std::int64_t>&) {
  throw std::logic_error("not built yet");
}

std::optional<DirectoryRow> lookup_directory(ServiceContext&, std::int64_t) { throw std::logic_error("not built yet"); }

DirectoryCopyResult copy_directory_to_main(ServiceContext&, MigrationJob&, std::uint64_t, const std::string&,
                                           std::int64_t) {
  throw std::logic_error("not built yet");
}

}  // namespace quillmarsh::services::migration
