// libKBXClient.so next to another module that exports the same names
// (tests/coexist_module.cpp), loaded with dlopen as the host framework loads
// modules. One run checks one way of loading the two, given on the command
// line, in a process of its own, so that each way starts with neither module
// loaded (this program loads the two and never closes them):
//
//   coexist_test before|after local|global [lazy]
//
// before: the other module is loaded first, and pulls libKBXClient.so in as
// its dependency; after: libKBXClient.so is loaded first. local/global: the
// other module's RTLD_LOCAL or RTLD_GLOBAL. libKBXClient.so itself is loaded
// as the host loads it (RTLD_NOW | RTLD_LOCAL), or with RTLD_LAZY given
// "lazy", so that its calls bind at their first use, after the other module
// is in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devhost/webapi/dev_webapi.h"
#include "host/qaro_webapi.h"

namespace {

using GetAPITableFn = const QARO::APIEntry* (*)();

// Mangled name of ListServerV1(QARO::APIRequest*, QARO::APIResponse*).
constexpr char kHandlerSymbol[] = "_Z12ListServerV1PN4QARO10APIRequestEPNS_11APIResponseE";

// The two modules of this run, loaded by main and never closed.
struct Loaded {
  void* ours = nullptr;
  void* other = nullptr;
};
Loaded loaded;

// Returns the file that the loader mapped for `handle`.
std::string FileOfHandle(void* handle) {
  link_map* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return "(no link map)";
  }
  return map->l_name;
}

// Returns the file whose mapping holds `address`.
std::string FileOfAddress(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return "(in no loaded file)";
  }
  return info.dli_fname;
}

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Calls `handler` with `params` and returns the answer as it goes on the
// wire.
std::string Call(QARO::APIHandler handler, const Json::Value& params) {
  devhost::Request request(params);
  devhost::Response response;
  handler(&request, &response);
  EXPECT_EQ(response.refused(), 0);
  return Text(response.ToWire());
}

// Returns the table that the GetAPITable of `handle` gives.
const QARO::APIEntry* TableOf(void* handle) {
  auto get_table = reinterpret_cast<GetAPITableFn>(dlsym(handle, "GetAPITable"));
  return get_table != nullptr ? get_table() : nullptr;
}

TEST(Coexist, OurTableIsOurOwn) {
  const QARO::APIEntry* table = TableOf(loaded.ours);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(static_cast<const void*>(table), dlsym(loaded.ours, "gTable"));
  EXPECT_NE(static_cast<const void*>(table), dlsym(loaded.other, "gTable"));
  EXPECT_EQ(FileOfAddress(table), FileOfHandle(loaded.ours));
  EXPECT_STREQ(table[0].api, "QARO.KBX.Client");
  EXPECT_EQ(table[0].version, 1);
  EXPECT_STREQ(table[0].method, "list_server");
}

TEST(Coexist, OurHandlerLiesInOurFile) {
  const QARO::APIEntry* table = TableOf(loaded.ours);
  ASSERT_NE(table, nullptr);
  const auto handler = reinterpret_cast<void*>(table[0].handler);
  EXPECT_EQ(FileOfAddress(handler), FileOfHandle(loaded.ours));
  EXPECT_EQ(handler, dlsym(loaded.ours, kHandlerSymbol));
}

// Sorted by name, decreasing, the second and third of the sample hosts: the
// handler's own readers of offset and limit at work. Asked through the table
// and through the handler's exported name, so that a reader taken over shows
// even when the table is not.
TEST(Coexist, ListServerAnswersFromOurModule) {
  const QARO::APIEntry* table = TableOf(loaded.ours);
  ASSERT_NE(table, nullptr);
  const QARO::APIHandler handlers[] = {
      table[0].handler, reinterpret_cast<QARO::APIHandler>(dlsym(loaded.ours, kHandlerSymbol))};
  Json::Value params;
  params["sort_by"] = "name";
  params["sort_direction"] = "desc";
  params["offset"] = 1;
  params["limit"] = 2;
  for (const QARO::APIHandler handler : handlers) {
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(Call(handler, params),
              R"({"data":{"offset":1,"servers":[{"ip":"192.168.10.56","name":"Office-PC"},)"
              R"({"ip":"192.168.10.55","name":"Office-PC"}],"total":2},"success":true})");
  }
}

TEST(Coexist, OtherModuleKeepsItsOwnTable) {
  const QARO::APIEntry* table = TableOf(loaded.other);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(static_cast<const void*>(table), dlsym(loaded.other, "gTable"));
  EXPECT_STREQ(table[0].api, "Test.Other");
  ASSERT_NE(table[0].handler, nullptr);
  EXPECT_EQ(FileOfAddress(reinterpret_cast<void*>(table[0].handler)), FileOfHandle(loaded.other));
  Json::Value params;
  params["tag"] = "t";
  EXPECT_EQ(Call(table[0].handler, params),
            R"({"data":{"module":"other","tag":"t"},"success":true})");
}

// Loads the two modules in the way that `args` names. Returns false with a
// message in `error` on a bad way or a failed load.
bool Load(int argc, char** argv, std::string* error) {
  if (argc < 3 || argc > 4) {
    *error = "usage: coexist_test before|after local|global [lazy]";
    return false;
  }
  const std::string order = argv[1];
  const std::string mode = argv[2];
  if ((order != "before" && order != "after") || (mode != "local" && mode != "global") ||
      (argc == 4 && std::strcmp(argv[3], "lazy") != 0)) {
    *error = "usage: coexist_test before|after local|global [lazy]";
    return false;
  }
  const int other_flags = RTLD_NOW | (mode == "global" ? RTLD_GLOBAL : RTLD_LOCAL);
  const int our_flags = (argc == 4 ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL;
  if (order == "before") loaded.other = dlopen(KBX_OTHER_MODULE, other_flags);
  if (order == "before" && loaded.other == nullptr) {
    *error = dlerror();
    return false;
  }
  loaded.ours = dlopen(KBX_MODULE_PATH, our_flags);
  if (loaded.ours == nullptr) {
    *error = dlerror();
    return false;
  }
  if (order == "after") loaded.other = dlopen(KBX_OTHER_MODULE, other_flags);
  if (loaded.other == nullptr) {
    *error = dlerror();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (setenv("QARO_FHOST_FILE", KBX_SAMPLE_HOSTS, 1) != 0) return 2;
  std::string error;
  if (!Load(argc, argv, &error)) {
    std::fprintf(stderr, "coexist_test: %s\n", error.c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
