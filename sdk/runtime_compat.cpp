// Helpers of the C++ runtime that GCC's headers call from inline code but
// that the appliance's older libstdc++ lacks, defined here as the runtime
// defines them. Linked into every module built with the kit (and into
// libKBXClient.so) as a static archive, each hidden, so that a module built
// without optimisation (where the inline code keeps the call) needs no
// newer libstdc++ version than the appliance's, and binds only its own
// calls to these copies.
#include <new>

namespace std {

// GLIBCXX_3.4.29 (GCC 11): std::allocator<T>::allocate(n) for an n whose
// size in bytes overflows.
[[noreturn]] __attribute__((visibility("hidden"))) void __throw_bad_array_new_length();

void __throw_bad_array_new_length() { throw bad_array_new_length(); }

}  // namespace std
