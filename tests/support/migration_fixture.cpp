#include "support/migration_fixture.h"

#include <stdexcept>

namespace quillmarsh::test::migration_fixture {

void write_v1_directory_db(const std::filesystem::path&, const std::vector<SourceImage>&) {
  throw std::logic_error("not built yet");
}
void write_bulk_v1_directory_db(const std::filesystem::path&, const BulkOptions&) {
  throw std::logic_error("not built yet");
}
std::string source_digest(const std::filesystem::path&) { throw std::logic_error("not built yet"); }
std::int64_t add_directory_row(app::AppState&, std::int64_t, const std::filesystem::path&,
                               const std::optional<std::string>&, bool) {
  throw std::logic_error("not built yet");
}
std::int64_t add_tag(app::AppState&, const std::string&) { throw std::logic_error("not built yet"); }
AcceptanceLayout make_acceptance_layout(app::AppState&, const std::filesystem::path&) {
  throw std::logic_error("not built yet");
}
WideLayout make_wide_layout(app::AppState&, const std::filesystem::path&) { throw std::logic_error("not built yet"); }

}  // namespace quillmarsh::test::migration_fixture
