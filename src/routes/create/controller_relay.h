// Requests to the creation controller and the answers that come back from
// it, for the output fetch and the studio's HTTP proxy.
//
// A request carries exactly the fields its caller lists, in that order, and
// the controller's secret last (X-Quillmarsh-Sidecar-Token); nothing of the
// page's own request goes along unless listed.
//
// An answer reaches the page with the controller's status (one outside 100
// to 999 becomes 502); content-type, content-disposition, content-length,
// content-range and accept-ranges copied, first value only, in this order;
// cache-control "no-store", referrer-policy "no-referrer" and
// x-content-type-options "nosniff" always; no other field (no set-cookie, no
// location, none of the controller's caching fields). The body is streamed
// as it arrives, never held whole. (The connection frames the body itself:
// a copied content-length describes it, the connection writes it.)
#pragma once

#include "routes/create/access.h"
#include "server/http.h"
#include "server/upstream.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::routes::create {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// The request `method` of `path_and_query` (already valid request text) to
// the controller, with `fields` (values that are not valid header values
// left out), the secret, and `body` when not empty (an empty one is sent as
// such for POST, PUT and PATCH).
server::RemoteProxyRequest controller_request(const CreationController& controller, std::string_view method,
                                              std::string_view path, std::string_view query_suffix,
                                              const FieldList& fields, std::string body = {});

// The page's first value of `name`, appended to `fields` when present.
void add_first_value(FieldList& fields, const server::http::fields& incoming, server::http::field name);

// The answer to the page (see above). `head_request`: the page asked with
// HEAD, so no body follows.
server::Response relay_controller_response(std::shared_ptr<server::UpstreamExchange> exchange, bool head_request);

}  // namespace quillmarsh::routes::create
