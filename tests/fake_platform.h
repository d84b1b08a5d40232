// A scriptable fake of the host discovery library, of the core utility
// library's hash, list and last error, and of syslog, for handler tests. It is
// linked into a test binary in place of the stand-ins; syslog defined in the
// executable takes the place of the C library's.
//
// Every call is recorded in order as a line such as
//   "QLIBCSzHashAlloc(1024)=H1", "QLIBCSzHashEnumKey(H1,L1)=0",
//   "QLIBCSzHashGetValue(H1,alpha)", "QLIBCSzListFree(L1)"
// where H<n> and L<n> name the hash and list handles in the order they were
// made. Misuse (a handle used or freed after it was freed or taken back by the
// library) is collected under Problems().
//
// Single-threaded: one test drives one call at a time.
#ifndef KBX_TESTS_FAKE_PLATFORM_H_
#define KBX_TESTS_FAKE_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// One known host. A missing key makes the list item a null text; a missing
// ip makes the value lookup answer null.
struct Host {
  std::optional<std::string> key;
  std::optional<std::string> ip;
};

// What the fake does on the next calls.
struct Script {
  bool hash_alloc_fails = false;
  bool list_alloc_fails = false;
  int dump_result = 0;
  int get2hash_result = 0;
  int enum_key_result = 0;
  // What QLIBCErrGet answers.
  int last_error = 0;
  // Get2Hash takes the hash back and puts a new one into the variable.
  bool get2hash_replaces = false;
  // EnumKey takes the list back and puts a new one (or null) into the variable.
  bool enum_key_replaces = false;
  bool enum_key_gives_null = false;
  // The count that EnumKey leaves in the list; the number of hosts by default.
  std::optional<int32_t> count;
  // The function named here throws std::runtime_error after its effect:
  // "QAROFHOSTGet2Hash", "QLIBCSzHashEnumKey", "QLIBCSzListGet" or
  // "QLIBCSzHashGetValue".
  std::string throw_in;
  // QLIBCSzListGet answers with a text that the next platform call (of any
  // kind) overwrites, as a list that hands out one buffer may do.
  bool item_text_until_next_call = false;
  // The hosts, in the order EnumKey lists them.
  std::vector<Host> hosts;
  // Called after each call is recorded, with its line.
  std::function<void(const std::string&)> on_call;
  // Asked before each hash or list that the fake makes: in the two allocation
  // calls, and when Get2Hash or EnumKey replace a handle. True makes that
  // allocation fail: the allocation call answers null, the replacing call
  // answers -1 and leaves the handle it was given in the variable.
  std::function<bool()> alloc_fails;
};

// One syslog call.
struct LogLine {
  int priority;
  std::string format;
  std::string text;
};

// Forgets all calls, lines and handles and takes `script` for what follows.
void Reset(Script script = Script());

// Returns the script in force, for changes between calls.
Script& Current();

// Returns every call since Reset, in order.
const std::vector<std::string>& Calls();

// Returns the calls whose line starts with `name`.
std::vector<std::string> CallsTo(const std::string& name);

// Returns every syslog call since Reset.
const std::vector<LogLine>& Log();

// Returns the handles made and neither freed nor taken back, e.g. {"H1"}.
std::vector<std::string> LiveHandles();

// Returns a line for each misuse seen since Reset.
const std::vector<std::string>& Problems();

// Returns true while one of the fake's platform functions (or its syslog)
// runs, so that a test counting the handler's own C++ allocations can leave
// out those the fake makes for its records.
bool InPlatform();

}  // namespace fake

#endif  // KBX_TESTS_FAKE_PLATFORM_H_
