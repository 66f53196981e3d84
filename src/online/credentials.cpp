#include "online/credentials.h"
#include <stdexcept>
namespace quillmarsh::online {
std::string write_credential_text(const StoredCredential&) { throw std::logic_error("credentials: not built"); }
std::optional<StoredCredential> read_credential_text(std::string_view) { throw std::logic_error("credentials: not built"); }
std::string new_credential_ref() { throw std::logic_error("credentials: not built"); }
void write_stored_credential(const std::filesystem::path&, std::string_view, const StoredCredential&) { throw std::logic_error("credentials: not built"); }
}
