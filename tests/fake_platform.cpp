// The fake platform: the extern "C" functions of host/qaro_fhost.h and
// host/qaro_libc.h, and syslog, recording every call (see fake_platform.h).
#include "tests/fake_platform.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "host/qaro_fhost.h"
#include "host/qaro_libc.h"

struct QLIBC_SZHASH {
  std::string name;
};

namespace fake {
namespace {

// The items of a fake list, behind QLIBC_SZLIST::items.
struct ListItems {
  std::string name;
  std::vector<std::optional<std::string>> items;
};

struct Handle {
  std::string name;
  bool alive;
};

struct State {
  Script script;
  std::vector<std::string> calls;
  std::vector<LogLine> log;
  std::vector<std::string> problems;
  // Handles stay allocated until Reset, so that a stale one is reported as a
  // problem rather than read from freed memory.
  std::vector<std::unique_ptr<QLIBC_SZHASH>> hashes;
  std::vector<std::unique_ptr<QLIBC_SZLIST>> lists;
  std::vector<std::unique_ptr<ListItems>> list_items;
  std::map<const void*, Handle> handles;
  // The one buffer of the item texts under Script::item_text_until_next_call.
  std::string item_text;
};

State& TheState() {
  static State state;
  return state;
}

// How deep the calls into the fake's platform functions are nested on this
// thread.
thread_local int platform_depth = 0;

// Marks the time that one platform function runs. Its start overwrites the
// item text that the call before handed out, when the script asks for it.
class PlatformScope {
 public:
  PlatformScope() {
    ++platform_depth;
    State& state = TheState();
    if (state.script.item_text_until_next_call) {
      state.item_text.assign(state.item_text.size(), '#');
    }
  }
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;
  ~PlatformScope() { --platform_depth; }
};

// Asks the script whether the next hash or list the fake makes fails.
bool AllocFails() {
  const Script& script = TheState().script;
  return script.alloc_fails && script.alloc_fails();
}

std::string NameOf(const void* handle) {
  if (handle == nullptr) return "null";
  const auto found = TheState().handles.find(handle);
  return found == TheState().handles.end() ? "unknown" : found->second.name;
}

// Notes a problem unless `handle` is a live handle of the fake.
void CheckAlive(const void* handle, const char* use) {
  const auto found = TheState().handles.find(handle);
  if (found == TheState().handles.end() || !found->second.alive) {
    TheState().problems.push_back(std::string(use) + " with " + NameOf(handle));
  }
}

void Release(const void* handle, const char* use) {
  CheckAlive(handle, use);
  const auto found = TheState().handles.find(handle);
  if (found != TheState().handles.end()) found->second.alive = false;
}

void Record(std::string line) {
  TheState().calls.push_back(line);
  if (TheState().script.on_call) TheState().script.on_call(line);
}

void MaybeThrow(const char* function) {
  if (TheState().script.throw_in == function) {
    throw std::runtime_error(std::string("fake: ") + function + " throws");
  }
}

QLIBC_SZHASH* NewHash() {
  State& state = TheState();
  state.hashes.push_back(std::make_unique<QLIBC_SZHASH>());
  QLIBC_SZHASH* hash = state.hashes.back().get();
  hash->name = "H" + std::to_string(state.hashes.size());
  state.handles[hash] = Handle{hash->name, true};
  return hash;
}

QLIBC_SZLIST* NewList(int size) {
  State& state = TheState();
  state.list_items.push_back(std::make_unique<ListItems>());
  ListItems* items = state.list_items.back().get();
  items->name = "L" + std::to_string(state.list_items.size());
  state.lists.push_back(std::make_unique<QLIBC_SZLIST>(QLIBC_SZLIST{size, 0, items}));
  QLIBC_SZLIST* list = state.lists.back().get();
  state.handles[list] = Handle{items->name, true};
  return list;
}

std::string Hex(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned int>(code));
  return text;
}

void WriteLog(int priority, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  TheState().log.push_back(LogLine{priority, format, text});
  Record("syslog(" + std::to_string(priority) + ")");
}

}  // namespace

void Reset(Script script) {
  State& state = TheState();
  state = State();
  state.script = std::move(script);
}

Script& Current() { return TheState().script; }

const std::vector<std::string>& Calls() { return TheState().calls; }

std::vector<std::string> CallsTo(const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& call : TheState().calls) {
    if (call.compare(0, name.size(), name) == 0) found.push_back(call);
  }
  return found;
}

const std::vector<LogLine>& Log() { return TheState().log; }

std::vector<std::string> LiveHandles() {
  std::vector<std::string> live;
  for (const auto& entry : TheState().handles) {
    if (entry.second.alive) live.push_back(entry.second.name);
  }
  return live;
}

const std::vector<std::string>& Problems() { return TheState().problems; }

bool InPlatform() { return platform_depth > 0; }

}  // namespace fake

using fake::PlatformScope;
using fake::TheState;

extern "C" {

QLIBC_SZHASH* QLIBCSzHashAlloc(int size) {
  const PlatformScope scope;
  const bool fails = TheState().script.hash_alloc_fails || fake::AllocFails();
  QLIBC_SZHASH* hash = fails ? nullptr : fake::NewHash();
  fake::Record("QLIBCSzHashAlloc(" + std::to_string(size) + ")=" + fake::NameOf(hash));
  return hash;
}

void QLIBCSzHashFree(QLIBC_SZHASH* hash) {
  const PlatformScope scope;
  fake::Record("QLIBCSzHashFree(" + fake::NameOf(hash) + ")");
  if (hash != nullptr) fake::Release(hash, "QLIBCSzHashFree");
}

const char* QLIBCSzHashGetValue(QLIBC_SZHASH* hash, const char* key) {
  const PlatformScope scope;
  fake::Record("QLIBCSzHashGetValue(" + fake::NameOf(hash) + "," + (key == nullptr ? "null" : key) +
               ")");
  fake::CheckAlive(hash, "QLIBCSzHashGetValue");
  fake::MaybeThrow("QLIBCSzHashGetValue");
  if (key == nullptr) return nullptr;
  for (const fake::Host& host : TheState().script.hosts) {
    if (host.key == key) return host.ip ? host.ip->c_str() : nullptr;
  }
  return nullptr;
}

int QLIBCSzHashEnumKey(QLIBC_SZHASH* hash, QLIBC_SZLIST** list) {
  const PlatformScope scope;
  fake::State& state = TheState();
  const fake::Script& script = state.script;
  std::string line = "QLIBCSzHashEnumKey(" + fake::NameOf(hash) + "," + fake::NameOf(*list);
  fake::CheckAlive(hash, "QLIBCSzHashEnumKey");
  fake::CheckAlive(*list, "QLIBCSzHashEnumKey");
  if (script.enum_key_replaces && !script.enum_key_gives_null && fake::AllocFails()) {
    fake::Record(line + ")=-1");
    return -1;
  }
  if (script.enum_key_replaces || script.enum_key_gives_null) {
    fake::Release(*list, "QLIBCSzHashEnumKey taking back");
    *list = script.enum_key_gives_null ? nullptr : fake::NewList((*list)->capacity);
    line += "->" + fake::NameOf(*list);
  }
  if (script.enum_key_result >= 0 && *list != nullptr) {
    auto* items = static_cast<fake::ListItems*>((*list)->items);
    items->items.clear();
    for (const fake::Host& host : script.hosts) items->items.push_back(host.key);
    (*list)->count = script.count ? *script.count : static_cast<int32_t>(script.hosts.size());
  }
  fake::Record(line + ")=" + std::to_string(script.enum_key_result));
  fake::MaybeThrow("QLIBCSzHashEnumKey");
  return script.enum_key_result;
}

QLIBC_SZLIST* QLIBCSzListAlloc(int size) {
  const PlatformScope scope;
  const bool fails = TheState().script.list_alloc_fails || fake::AllocFails();
  QLIBC_SZLIST* list = fails ? nullptr : fake::NewList(size);
  fake::Record("QLIBCSzListAlloc(" + std::to_string(size) + ")=" + fake::NameOf(list));
  return list;
}

void QLIBCSzListFree(QLIBC_SZLIST* list) {
  const PlatformScope scope;
  fake::Record("QLIBCSzListFree(" + fake::NameOf(list) + ")");
  if (list != nullptr) fake::Release(list, "QLIBCSzListFree");
}

const char* QLIBCSzListGet(QLIBC_SZLIST* list, int index) {
  const PlatformScope scope;
  fake::Record("QLIBCSzListGet(" + fake::NameOf(list) + "," + std::to_string(index) + ")");
  fake::CheckAlive(list, "QLIBCSzListGet");
  fake::MaybeThrow("QLIBCSzListGet");
  const auto* items = static_cast<const fake::ListItems*>(list->items);
  if (index < 0 || static_cast<size_t>(index) >= items->items.size()) return nullptr;
  const std::optional<std::string>& item = items->items[static_cast<size_t>(index)];
  if (!item) return nullptr;
  if (!TheState().script.item_text_until_next_call) return item->c_str();
  TheState().item_text = *item;
  return TheState().item_text.c_str();
}

int QLIBCErrGet(void) {
  const PlatformScope scope;
  fake::Record("QLIBCErrGet()=" + fake::Hex(TheState().script.last_error));
  return TheState().script.last_error;
}

int QAROFHOSTDumpHost(void) {
  const PlatformScope scope;
  fake::Record("QAROFHOSTDumpHost()=" + std::to_string(TheState().script.dump_result));
  return TheState().script.dump_result;
}

int QAROFHOSTGet2Hash(QLIBC_SZHASH** hash) {
  const PlatformScope scope;
  const fake::Script& script = TheState().script;
  std::string line = "QAROFHOSTGet2Hash(" + fake::NameOf(*hash);
  fake::CheckAlive(*hash, "QAROFHOSTGet2Hash");
  if (script.get2hash_replaces && fake::AllocFails()) {
    fake::Record(line + ")=-1");
    return -1;
  }
  if (script.get2hash_replaces) {
    fake::Release(*hash, "QAROFHOSTGet2Hash taking back");
    *hash = fake::NewHash();
    line += "->" + fake::NameOf(*hash);
  }
  fake::Record(line + ")=" + std::to_string(script.get2hash_result));
  fake::MaybeThrow("QAROFHOSTGet2Hash");
  return script.get2hash_result;
}

void syslog(int priority, const char* format, ...) {
  const PlatformScope scope;
  va_list args;
  va_start(args, format);
  fake::WriteLog(priority, format, args);
  va_end(args);
}

// The entry that fortified builds of the C library route syslog to.
void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  const PlatformScope scope;
  va_list args;
  va_start(args, format);
  fake::WriteLog(priority, format, args);
  va_end(args);
}

}  // extern "C"
