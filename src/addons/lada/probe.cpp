// STUB: replaced by the probe's implementation.
#include "addons/lada/probe.h"

namespace quillmarsh::addons::lada {
boost::asio::awaitable<ProbeResult> run_runtime_probe(ProbeOptions options, boost::asio::thread_pool&) {
  co_return ProbeResult{readiness_with_status(LadaReadinessStatus::RuntimeFailure, options.configured, "not built"), false};
}
}  // namespace quillmarsh::addons::lada
