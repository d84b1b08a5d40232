// Typed readers of request parameters.
//
// Each overload of GetParam tests the JSON type of one raw parameter value and,
// when it fits, stores it into the caller's output. It returns:
//   0    the value passed the type test and was stored;
//   114  the value is null (a parameter that was not sent): output untouched;
//   401  the value is not null and of the wrong type: output untouched.
// A caller loads its default into the output first and may ignore the result,
// or hands the result to IsFail to fail the call.
//
// The readers keep no state; any number of threads may call them at once,
// each with its own output. Exceptions (a failed allocation) pass through.
#ifndef KBX_TOOLKIT_PARAMS_H_
#define KBX_TOOLKIT_PARAMS_H_

#include <json/value.h>

#include <list>
#include <string>
#include <vector>

#include "export.h"

namespace QARO_KBX {

// Result codes of the readers.
constexpr int kParamOk = 0;
constexpr int kParamMissing = 114;
constexpr int kParamWrongType = 401;

// Stores a JSON string, replacing the whole previous content of `out`.
KBX_EXPORT int GetParam(std::string& out, const Json::Value& value);

// Stores a JSON number that JsonCpp calls an int (isInt()).
KBX_EXPORT int GetParam(int& out, const Json::Value& value);

// Stores a JSON boolean; numbers are not booleans.
KBX_EXPORT int GetParam(bool& out, const Json::Value& value);

// Stores a JSON number that JsonCpp calls a double (isDouble()).
KBX_EXPORT int GetParam(double& out, const Json::Value& value);

// Accepts an array or a single string. On success `out` is emptied first and
// then receives the array's string elements in order (other elements are
// passed over, nested arrays are not looked into), or the single string as
// its one element. Strings are taken as they are: not split, not trimmed.
KBX_EXPORT int GetParam(std::list<std::string>& out, const Json::Value& value);

// As the list overload, for a vector.
KBX_EXPORT int GetParam(std::vector<std::string>& out, const Json::Value& value);

}  // namespace QARO_KBX

#endif  // KBX_TOOLKIT_PARAMS_H_
