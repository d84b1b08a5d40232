// The handler of method "list_server", version 1, of API "QARO.KBX.Client":
// the hosts known to the host discovery library as server records
// {"name", "ip"}, sorted and paged as the request asks.
//
// Reentrant: every call has its own parameters, platform handles, records,
// comparator and sorter; the handler keeps nothing between calls.
#ifndef KBX_CLIENT_API_LIST_SERVER_H_
#define KBX_CLIENT_API_LIST_SERVER_H_

#include "host/qaro_webapi.h"
#include "toolkit/export.h"

// Answers one call by setting exactly one outcome on `response`. A null
// `response` returns at once; a null `request` is answered with error 101.
KBX_EXPORT void ListServerV1(QARO::APIRequest* request, QARO::APIResponse* response);

#endif  // KBX_CLIENT_API_LIST_SERVER_H_
