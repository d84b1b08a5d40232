// Which requests serve answers with a handler: the Host rule (one Host
// header naming this server), GET alone, the path /webapi (also in an
// absolute-form target for this server), and the bound of query pieces.
// Every other request gets its refusal here, quoting the client's text
// escaped as the log does.
//
// A pure function of the request: safe to call from any connection thread.
#ifndef KBX_DEVHOST_KBX_HOST_REQUEST_ROUTE_H_
#define KBX_DEVHOST_KBX_HOST_REQUEST_ROUTE_H_

#include <microhttpd.h>

#include <cstddef>
#include <string>

#include "devhost/kbx_host/exchange_state.h"
#include "devhost/kbx_host/listen_address.h"

namespace kbx_host {

// The one path answered.
constexpr char kPath[] = "/webapi";
// The most pieces ('&'-separated) that a query may have; one with more is
// refused with 414.
constexpr std::size_t kMaxQueryPieces = 256;

// Returns true and the answer for a request that is answered without a
// handler (a refusal); false with the query in `query` for one that goes
// to the handler. `names` are the server's own (OwnNames; on a wildcard
// address, the address that the request came to is filled in here).
bool Route(MHD_Connection* connection, const Exchange& exchange, OwnNames names, HttpAnswer* answer,
           std::string* query);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_REQUEST_ROUTE_H_
