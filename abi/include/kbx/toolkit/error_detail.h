// Error details and the result check of API handlers.
//
// GenErr turns one of the service's error codes and a source line into an
// error detail object {"line": N, "sec": S, "key": K}, which names the
// user-interface message of the error by its section and key. IsFail turns a
// nonzero result code into the error code of a call.
//
// Neither function keeps state: GenErr may run on any number of threads at
// once, IsFail touches only the response it is given. Exceptions (a failed
// allocation, or one raised by SetError) pass through.
#ifndef KBX_TOOLKIT_ERROR_DETAIL_H_
#define KBX_TOOLKIT_ERROR_DETAIL_H_

#include <json/value.h>

#include "../host/qaro_webapi.h"
#include "export.h"

namespace QARO_KBX {

// Returns a new error detail object for `code` with "line" set to `line`
// unchanged. A code the service has no message for names the message of a
// failed connection test ("kbx" / "err_connection_testing_fail").
KBX_EXPORT Json::Value GenErr(int code, int line);

// Returns false and leaves `response` untouched when `code` is 0. Otherwise
// sets `code`, unchanged, as the error of the call with a null detail and
// returns true; negative codes are failures too.
KBX_EXPORT bool IsFail(QARO::APIResponse& response, int code);

}  // namespace QARO_KBX

#endif  // KBX_TOOLKIT_ERROR_DETAIL_H_
