// The C++ runtime's internal entry that ends the process through a
// terminate handler, for the parts of the runtime that the kit copies into
// a module (exception_ptr, the throw of a newer runtime). Without it the
// copy would bring the runtime's own terminate code with a handler of its
// own, so that a handler set through the appliance's libstdc++.so.6
// (std::set_terminate) would be ignored. Calling the handler the exception
// carries (the one std::get_terminate gave, from libstdc++.so.6) keeps one
// handler for the process. Hidden, linked into each module built with the
// kit for the appliance.
#include <cstdlib>
#include <exception>

namespace __cxxabiv1 {

[[noreturn]] __attribute__((visibility("hidden"))) void __terminate(
    std::terminate_handler handler) noexcept;

void __terminate(std::terminate_handler handler) noexcept {
  try {
    handler();
    std::abort();
  } catch (...) {
    std::abort();
  }
}

}  // namespace __cxxabiv1
