// libKBXClient.so unloaded while values that it made are still alive, as a
// host that unloads a module does. Each run is a process of its own, given
// its way on the command line:
//
//   unload_test kept-answer
//     loads the module with dlopen as the host does, calls list_server
//     through the table and GenErr of the toolkit, keeps copies of what they
//     answered, unloads the module (dlopen with RTLD_NOLOAD then finds
//     nothing), maps pages full of 'Z' where the module was, and writes the
//     kept values as JSON: they must read exactly as before.
//   unload_test cycles N
//     loads, calls, keeps nothing and unloads N times; under LeakSanitizer
//     any leak fails the run at exit; the mappings, and without a sanitizer
//     the C library's heap in use, after the last cycle must be those after
//     half of the cycles, and natively the resident size must not grow over
//     the second half (the first cycles still warm up the loader's and the
//     allocator's own tables and pages).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devhost/webapi/dev_webapi.h"
#include "host/qaro_webapi.h"

namespace {

using GetAPITableFn = const QARO::APIEntry* (*)();
// Mangled name of QARO_KBX::GenErr(int, int).
constexpr char kGenErrSymbol[] = "_ZN8QARO_KBX6GenErrEii";
using GenErrFn = Json::Value (*)(int, int);

// The first page of sample hosts by name, as the wire has it.
constexpr char kWantAnswer[] =
    R"({"data":{"offset":1,"servers":[{"ip":"192.168.10.30","name":"Archive01"},)"
    R"({"ip":"192.168.10.31","name":"Archive01"},{"ip":"10.0.0.2","name":"beta"}],"total":3},)"
    R"("success":true})";

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// An address range that a module's loadable segment took.
struct Range {
  uintptr_t begin;
  uintptr_t end;
};

// Returns the page-aligned ranges of the loadable segments of the loaded file
// `path`.
std::vector<Range> MappedRanges(const char* path) {
  struct Search {
    const char* path;
    std::vector<Range> ranges;
  } search{path, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, s->path) != 0) return 0;
        const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
          if (phdr.p_type != PT_LOAD) continue;
          const uintptr_t begin = info->dlpi_addr + phdr.p_vaddr;
          const uintptr_t end = begin + phdr.p_memsz;
          s->ranges.push_back({begin / page * page, (end + page - 1) / page * page});
        }
        return 1;
      },
      &search);
  return search.ranges;
}

// The module loaded as the host loads it, with its handler and GenErr.
struct Loaded {
  void* module = nullptr;
  QARO::APIHandler handler = nullptr;
  GenErrFn gen_err = nullptr;
};

Loaded Load() {
  Loaded loaded;
  loaded.module = dlopen(KBX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (loaded.module == nullptr) {
    ADD_FAILURE() << dlerror();
    return loaded;
  }
  auto get_table = reinterpret_cast<GetAPITableFn>(dlsym(loaded.module, "GetAPITable"));
  if (get_table != nullptr) loaded.handler = get_table()[0].handler;
  loaded.gen_err = reinterpret_cast<GenErrFn>(dlsym(loaded.module, kGenErrSymbol));
  EXPECT_NE(loaded.handler, nullptr);
  EXPECT_NE(loaded.gen_err, nullptr);
  return loaded;
}

Json::Value PageParams() {
  Json::Value params(Json::objectValue);
  params["sort_by"] = "name";
  params["offset"] = 1;
  params["limit"] = 3;
  return params;
}

TEST(UnloadTest, KeptAnswersReadTheSameAfterTheModuleIsGone) {
  Loaded loaded = Load();
  ASSERT_NE(loaded.handler, nullptr);
  ASSERT_NE(loaded.gen_err, nullptr);
  devhost::Request request(PageParams());
  devhost::Response response;
  loaded.handler(&request, &response);
  ASSERT_EQ(response.outcome(), devhost::Response::Outcome::kSuccess);
  const Json::Value kept = response.data();
  const Json::Value detail = loaded.gen_err(5, 42);
  const std::string detail_text = Text(detail);
  ASSERT_EQ(Text(response.ToWire()), kWantAnswer);

  const std::vector<Range> ranges = MappedRanges(KBX_MODULE_PATH);
  ASSERT_FALSE(ranges.empty()) << "no segments of " << KBX_MODULE_PATH;
  ASSERT_EQ(dlclose(loaded.module), 0) << dlerror();
  ASSERT_EQ(dlopen(KBX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the module is still loaded";
  ASSERT_TRUE(MappedRanges(KBX_MODULE_PATH).empty());

  // Other bytes where the module's code and data were.
  std::vector<Range> covered;
  for (const Range& range : ranges) {
    const size_t length = range.end - range.begin;
    void* want = reinterpret_cast<void*>(range.begin);
    void* got = mmap(want, length, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(got, MAP_FAILED) << "cannot map over " << want << ": " << std::strerror(errno);
    if (got != want) munmap(got, length);
    ASSERT_EQ(got, want) << "the former pages of the module are taken";
    std::memset(got, 'Z', length);
    covered.push_back(range);
  }

  EXPECT_EQ(Text(response.ToWire()), kWantAnswer);
  EXPECT_EQ(Text(kept), Text(response.data()));
  EXPECT_TRUE(kept["servers"][0].isMember("ip"));
  EXPECT_EQ(kept["servers"][0]["name"].asString(), "Archive01");
  EXPECT_EQ(Text(detail), detail_text);
  EXPECT_TRUE(detail.isMember("line"));
  for (const Range& range : covered) {
    munmap(reinterpret_cast<void*>(range.begin), range.end - range.begin);
  }
}

// What the process holds: bytes of the C library's heap in use, its
// mappings, and its resident size. Under an emulator the resident size is
// the emulator's, whose translated code grows as each load brings new code.
struct Held {
  long heap_bytes;
  long mappings;
  long resident_kib;
};

// Calls `line` with each line of the file at `path`, read with plain system
// calls so that looking allocates nothing.
template <typename Line>
void ForEachLine(const char* path, Line line) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  char text[256];
  size_t used = 0;
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        text[used] = '\0';
        line(text);
        used = 0;
      } else if (used + 1 < sizeof text) {
        text[used++] = buffer[i];
      }
    }
  }
  close(fd);
}

Held HeldNow() {
  Held held{0, 0, 0};
  const struct mallinfo2 info = mallinfo2();
  held.heap_bytes = static_cast<long>(info.uordblks + info.hblkhd);
  ForEachLine("/proc/self/maps", [&held](const char*) { ++held.mappings; });
  ForEachLine("/proc/self/statm", [&held](const char* text) {
    long size = 0;
    long resident = 0;
    if (std::sscanf(text, "%ld %ld", &size, &resident) == 2) {
      held.resident_kib = resident * sysconf(_SC_PAGESIZE) / 1024;
    }
  });
  return held;
}

int RunCycles(long cycles) {
  // The first look brings pages into the resident set (the heap walk of
  // mallinfo2): made once before counting.
  Held after_half = HeldNow();
  Held after_three_quarters = after_half;
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    Loaded loaded = Load();
    if (loaded.handler == nullptr || loaded.gen_err == nullptr) return 1;
    {
      devhost::Request request(PageParams());
      devhost::Response response;
      loaded.handler(&request, &response);
      if (Text(response.ToWire()) != kWantAnswer) {
        std::fprintf(stderr, "unload_test: cycle %ld answered %s\n", cycle,
                     Text(response.ToWire()).c_str());
        return 1;
      }
      (void)loaded.gen_err(5, 42);
    }
    if (dlclose(loaded.module) != 0 || dlopen(KBX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
      std::fprintf(stderr, "unload_test: cycle %ld left the module loaded\n", cycle);
      return 1;
    }
    if (cycle == cycles / 2) after_half = HeldNow();
    if (cycle == cycles / 2 + cycles / 4) after_three_quarters = HeldNow();
  }
  const Held last = HeldNow();
  std::printf(
      "unload_test: %ld cycles; after half of them and after the last: heap in use %ld and "
      "%ld bytes, %ld and %ld mappings, resident %ld and %ld KiB\n",
      cycles, after_half.heap_bytes, last.heap_bytes, after_half.mappings, last.mappings,
      after_half.resident_kib, last.resident_kib);
  int status = 0;
  if (last.mappings != after_half.mappings) {
    std::fprintf(stderr, "unload_test: the number of mappings changed\n");
    status = 1;
  }
#if !defined(KBX_SANITIZED)
  // The sanitizers' allocators hold freed blocks back and keep their own
  // figures; their leak check at exit is the measure there.
  // The loader's and the allocator's own tables grow in steps, now and
  // then, and are kept for reuse (seen once between cycles 750 and 1000 of
  // the coverage build, never again up to 8000): one step is no leak. What a
  // cycle keeps shows in every stretch of cycles, so the heap may change in
  // one of the last two quarters, never in both.
  if (after_three_quarters.heap_bytes != after_half.heap_bytes &&
      last.heap_bytes != after_three_quarters.heap_bytes) {
    std::fprintf(stderr,
                 "unload_test: the heap in use changed in both of the last quarters (%ld, %ld and "
                 "%ld bytes)\n",
                 after_half.heap_bytes, after_three_quarters.heap_bytes, last.heap_bytes);
    status = 1;
  }
#if !defined(KBX_EMULATED)
  // A cycle that kept as little as one page would add up to far more than
  // this over the second half.
  constexpr long kMostGrowthKib = 64;
  if (last.resident_kib - after_half.resident_kib > kMostGrowthKib) {
    std::fprintf(stderr, "unload_test: the resident size grew by more than %ld KiB\n",
                 kMostGrowthKib);
    status = 1;
  }
#endif
#endif
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (setenv("QARO_FHOST_FILE", KBX_SAMPLE_HOSTS, 1) != 0) return 2;
  if (argc == 3 && std::strcmp(argv[1], "cycles") == 0) {
    return RunCycles(std::strtol(argv[2], nullptr, 10));
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2 || std::strcmp(argv[1], "kept-answer") != 0) {
    std::fprintf(stderr, "usage: unload_test kept-answer | cycles N\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
