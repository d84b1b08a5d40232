// Loads the built module as the host framework does and reads its table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "host/qaro_webapi.h"

namespace {

using GetAPITableFn = const QARO::APIEntry* (*)();

// Mangled name of ListServerV1(QARO::APIRequest*, QARO::APIResponse*) under
// the Itanium C++ ABI that the platform's compiler follows.
constexpr char kHandlerSymbol[] = "_Z12ListServerV1PN4QARO10APIRequestEPNS_11APIResponseE";

struct DlCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

class ApiTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_.reset(dlopen(KBX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(module_, nullptr) << dlerror();
  }
  void* Symbol(const char* name) { return dlsym(module_.get(), name); }

  std::unique_ptr<void, DlCloser> module_;
};

TEST_F(ApiTableTest, GetAPITableReturnsTheExportedTableEveryTime) {
  auto get_table = reinterpret_cast<GetAPITableFn>(Symbol("GetAPITable"));
  ASSERT_NE(get_table, nullptr);
  const QARO::APIEntry* first = get_table();
  const QARO::APIEntry* second = get_table();
  EXPECT_EQ(first, second);
  EXPECT_EQ(static_cast<const void*>(first), Symbol("gTable"));
}

TEST_F(ApiTableTest, TableBindsListServerThenEnds) {
  auto get_table = reinterpret_cast<GetAPITableFn>(Symbol("GetAPITable"));
  ASSERT_NE(get_table, nullptr);
  const QARO::APIEntry* table = get_table();
  void* handler = Symbol(kHandlerSymbol);
  ASSERT_NE(handler, nullptr);

  EXPECT_STREQ(table[0].api, "QARO.KBX.Client");
  EXPECT_EQ(table[0].version, 1);
  EXPECT_STREQ(table[0].method, "list_server");
  EXPECT_EQ(reinterpret_cast<void*>(table[0].handler), handler);

  EXPECT_EQ(table[1].api, nullptr);
  EXPECT_EQ(table[1].version, 0);
  EXPECT_EQ(table[1].method, nullptr);
  EXPECT_EQ(table[1].handler, nullptr);
}

// The host reads the table as eight words: four fields of the entry, then
// four zero fields. This holds on any target, whatever the word width.
TEST_F(ApiTableTest, TableIsTwoEntriesOfFourWords) {
  EXPECT_EQ(sizeof(QARO::APIEntry), 4 * sizeof(void*));
  EXPECT_EQ(offsetof(QARO::APIEntry, version), sizeof(void*));
  EXPECT_EQ(offsetof(QARO::APIEntry, method), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(QARO::APIEntry, handler), 3 * sizeof(void*));
  const auto* words = static_cast<const unsigned char*>(Symbol("gTable"));
  ASSERT_NE(words, nullptr);
  const unsigned char zero[4 * sizeof(void*)] = {};
  EXPECT_EQ(std::memcmp(words + sizeof(QARO::APIEntry), zero, sizeof zero), 0);
}

// On the 32-bit appliance the host reads the table as eight 32-bit words:
// the entry's four fields, then four zero words.
TEST_F(ApiTableTest, OnA32BitTargetTheTableIsEightWords) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "the host's words are 32-bit only on a 32-bit target";
  const auto* table = static_cast<const QARO::APIEntry*>(Symbol("gTable"));
  ASSERT_NE(table, nullptr);
  uint32_t words[8];
  static_assert(sizeof words == 32, "eight 32-bit words");
  std::memcpy(words, table, sizeof words);
  EXPECT_EQ(words[0], reinterpret_cast<uintptr_t>(table[0].api));
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[2], reinterpret_cast<uintptr_t>(table[0].method));
  EXPECT_EQ(words[3], reinterpret_cast<uintptr_t>(Symbol(kHandlerSymbol)));
  for (int i = 4; i < 8; ++i) EXPECT_EQ(words[i], 0u) << "word " << i;
}

}  // namespace
