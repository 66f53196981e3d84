#include "online/security.h"
#include <stdexcept>
namespace quillmarsh::online::security {
bool is_private_or_reserved(const boost::asio::ip::address&) { throw std::logic_error("security: not built"); }
bool is_loopback_like(const boost::asio::ip::address&) { throw std::logic_error("security: not built"); }
ReachRule reach_rule(const app::AppState&, bool, const std::string&) { throw std::logic_error("security: not built"); }
boost::asio::awaitable<ApprovedAddresses> check_source_address(const url::Url&, const ReachRule&) { throw std::logic_error("security: not built"); co_return ApprovedAddresses{}; }
void set_resolver_for_tests(ResolverForTests) { throw std::logic_error("security: not built"); }
}
