// An exception that leaves a noexcept function through the runtime code
// that the kit copies into the module (std::rethrow_exception of a
// std::make_exception_ptr): the process's terminate handler, set through
// the appliance's libstdc++.so.6 by the check program, must be the one
// called. It never returns.
#include <exception>
#include <stdexcept>

#include "row.h"

namespace {

void Rethrow(const std::exception_ptr& saved) noexcept { std::rethrow_exception(saved); }

void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  Rethrow(std::make_exception_ptr(std::logic_error("out of a noexcept function")));
  Report(response, false, "std::rethrow_exception returned");
}

}  // namespace

EVERYDAY_MODULE("terminate", Run)
