// The module's face towards the host web API framework: the constant API
// table and the plain C entry point that returns it.
//
// The table is filled in by the dynamic loader's relocations and never
// written, so it may be read from any thread at any time while the module is
// loaded.
#ifndef KBX_CLIENT_API_API_TABLE_H_
#define KBX_CLIENT_API_API_TABLE_H_

#include "host/qaro_webapi.h"
#include "toolkit/export.h"

extern "C" {

// The entry binding ("QARO.KBX.Client", 1, "list_server") to ListServerV1,
// followed by the empty entry that ends the table.
KBX_EXPORT extern const QARO::APIEntry gTable[2];

// GetAPITable (declared with the host interface) returns the address of
// gTable.

}  // extern "C"

#endif  // KBX_CLIENT_API_API_TABLE_H_
