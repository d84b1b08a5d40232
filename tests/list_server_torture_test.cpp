// Allocation-failure torture of ListServerV1: one call per failure point,
// failing in turn each platform allocation (every hash and list that the fake
// platform makes, replacements included) and each C++ allocation (this binary
// replaces the global operator new and delete in all their forms), over a few
// hosts. Every point must end with no leak, both handles freed and either
// exactly one outcome (a platform failure) or a std::bad_alloc passed to the
// caller with no outcome (a C++ failure: the handler catches nothing).
//
// The replaced operators put a small header before each block, marking the
// blocks allocated while a call is under test, outside the fake platform's
// own bookkeeping; a block marked so and not freed when the call and its
// response are gone is a leak. Strings that JsonCpp keeps are taken with
// malloc and are not failure points here.
//
// Single-threaded, like the rest of the binary.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_api/list_server.h"
#include "devhost/webapi/dev_webapi.h"
#include "tests/fake_platform.h"

namespace {

enum class Point { kNone, kPlatform, kCxx };

// The state of the failure injection. Plain data: the operators below use it
// from the first allocation of the process on.
struct Torture {
  bool armed;
  long seen;          // failure points passed since Arm
  long fail_at;       // the point that fails, 0 for none
  Point failed;       // the kind of the point that failed
  int platform_seen;  // platform points passed since Arm
  int platform_fail;  // which platform point failed, from 1
  long live_blocks;   // blocks marked and not yet freed
  long long live_bytes;
};

Torture torture = {false, 0, 0, Point::kNone, 0, 0, 0, 0};

// Starts a call under test, failing its `fail_at`-th point (0: none).
void Arm(long fail_at) {
  torture.armed = true;
  torture.seen = 0;
  torture.fail_at = fail_at;
  torture.failed = Point::kNone;
  torture.platform_seen = 0;
  torture.platform_fail = 0;
  torture.live_blocks = 0;
  torture.live_bytes = 0;
}

// Ends the injection; the counters stay readable.
void Disarm() { torture.armed = false; }

// Passes one failure point; true when it is the one to fail.
bool PointFails(Point kind) {
  if (!torture.armed) return false;
  if (kind == Point::kPlatform) ++torture.platform_seen;
  if (++torture.seen != torture.fail_at) return false;
  torture.failed = kind;
  if (kind == Point::kPlatform) torture.platform_fail = torture.platform_seen;
  return true;
}

// The header in front of every block of the replaced operators.
struct Header {
  std::size_t size;
  std::uint32_t offset;  // from the start of the malloc block to the user's
  std::uint32_t marked;  // allocated while armed, by the handler's side
};

constexpr std::size_t kBaseOffset = (sizeof(Header) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

Header* HeaderOf(void* block) { return static_cast<Header*>(block) - 1; }

// Returns a block of `size` bytes aligned to `align`, or null when it fails,
// injected or not.
void* Allocate(std::size_t size, std::size_t align) noexcept {
  const bool marked = torture.armed && !fake::InPlatform();
  if (marked && PointFails(Point::kCxx)) return nullptr;
  const std::size_t offset = align > kBaseOffset ? align : kBaseOffset;
  if (size > SIZE_MAX - offset) return nullptr;
  void* raw = nullptr;
  if (align <= alignof(std::max_align_t)) {
    raw = std::malloc(offset + size);
  } else if (posix_memalign(&raw, align, offset + size) != 0) {
    raw = nullptr;
  }
  if (raw == nullptr) return nullptr;
  void* block = static_cast<char*>(raw) + offset;
  *HeaderOf(block) = Header{size, static_cast<std::uint32_t>(offset), marked ? 1u : 0u};
  if (marked) {
    ++torture.live_blocks;
    torture.live_bytes += static_cast<long long>(size);
  }
  return block;
}

void* AllocateOrThrow(std::size_t size, std::size_t align) {
  void* block = Allocate(size, align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  const Header header = *HeaderOf(block);
  if (header.marked != 0) {
    --torture.live_blocks;
    torture.live_bytes -= static_cast<long long>(header.size);
  }
  std::free(static_cast<char*>(block) - header.offset);
}

constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t Align(std::align_val_t align) { return static_cast<std::size_t>(align); }

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, kDefault); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kDefault); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateOrThrow(size, Align(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateOrThrow(size, Align(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return Allocate(size, Align(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return Allocate(size, Align(align));
}

void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete(void* block, std::align_val_t) noexcept { Free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(block);
}

namespace {

using Outcome = devhost::Response::Outcome;

// What one call under test left behind, read before gtest runs again.
struct CallResult {
  Point failed;
  int platform_fail;
  long points;
  bool threw_bad_alloc;
  bool threw_other;
  Outcome outcome;
  int error_code;
  int refused;
  long live_blocks;
  long long live_bytes;
};

// Runs one call with `params` over `script`, failing its `fail_at`-th point.
// The request is made before the window; the response is made before and
// destroyed inside it, so that what the call left in it counts as freed.
CallResult RunOnce(const fake::Script& script, const Json::Value& params, long fail_at) {
  fake::Script armed_script = script;
  armed_script.alloc_fails = [] { return PointFails(Point::kPlatform); };
  fake::Reset(std::move(armed_script));
  devhost::Request request(params);
  std::optional<devhost::Response> response(std::in_place);
  CallResult run{};

  Arm(fail_at);
  try {
    ListServerV1(&request, &*response);
  } catch (const std::bad_alloc&) {
    run.threw_bad_alloc = true;
  } catch (...) {
    run.threw_other = true;
  }
  run.outcome = response->outcome();
  run.error_code = response->error_code();
  run.refused = response->refused();
  response.reset();
  Disarm();

  run.failed = torture.failed;
  run.platform_fail = torture.platform_fail;
  run.points = torture.seen;
  run.live_blocks = torture.live_blocks;
  run.live_bytes = torture.live_bytes;
  return run;
}

fake::Script FewHosts(bool replaces) {
  fake::Script script;
  script.hosts = {{"delta(2)", "10.0.0.4"},
                  {"alpha", "10.0.0.1"},
                  {"Charlie (lab)", "10.0.0.3"},
                  {"bravo", "192.168.100.200"},
                  {"a host with a long name(x)", "10.0.0.5"}};
  script.get2hash_replaces = replaces;
  script.enum_key_replaces = replaces;
  return script;
}

Json::Value Params(const char* sort_by, const char* direction, int offset, int limit) {
  Json::Value params(Json::objectValue);
  params["sort_by"] = sort_by;
  params["sort_direction"] = direction;
  params["offset"] = offset;
  params["limit"] = limit;
  return params;
}

// The code that a failure of the n-th platform allocation is answered with:
// the hash and the list allocations give 403, a failed replacement inside a
// discovery or listing call makes that call fail, 600.
int CodeForPlatformPoint(int n) { return n <= 2 ? 403 : 600; }

TEST(ListServerTortureTest, EveryAllocationFailurePointEndsCleanly) {
  static const struct {
    const char* name;
    bool replaces;
    Json::Value params;
    int code;  // of the call without failure; 0: success
  } kCases[] = {
      {"paged by name, decreasing", false, Params("name", "desc", 1, 3), 0},
      {"handles replaced, by ip", true, Params("ip", "asc", 0, -1), 0},
      {"total alone", true, Params("name", "asc", 2, 0), 0},
      {"offset refused", false, Params("name", "asc", -1, 2), 402},
  };
  long tried = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fake::Script script = FewHosts(c.replaces);

    const CallResult clean = RunOnce(script, c.params, 0);
    ASSERT_EQ(clean.failed, Point::kNone);
    ASSERT_FALSE(clean.threw_bad_alloc || clean.threw_other);
    EXPECT_EQ(clean.outcome, c.code == 0 ? Outcome::kSuccess : Outcome::kError);
    EXPECT_EQ(clean.error_code, c.code);
    EXPECT_EQ(clean.live_blocks, 0);
    EXPECT_TRUE(fake::LiveHandles().empty());
    const long points = clean.points;
    // Both handles, two replacements when asked for, and far more C++ ones.
    EXPECT_GT(points, c.replaces ? 4 : 2);

    for (long k = 1; k <= points; ++k) {
      const CallResult run = RunOnce(script, c.params, k);
      ASSERT_NE(run.failed, Point::kNone) << "point " << k << " was not reached";
      EXPECT_FALSE(run.threw_other) << "point " << k;
      EXPECT_EQ(run.live_blocks, 0) << "point " << k;
      EXPECT_EQ(run.live_bytes, 0) << "point " << k;
      EXPECT_EQ(run.refused, 0) << "point " << k;
      EXPECT_TRUE(fake::LiveHandles().empty()) << "point " << k;
      EXPECT_TRUE(fake::Problems().empty()) << "point " << k;
      if (run.failed == Point::kPlatform) {
        EXPECT_FALSE(run.threw_bad_alloc) << "point " << k;
        EXPECT_EQ(run.outcome, Outcome::kError) << "point " << k;
        EXPECT_EQ(run.error_code, CodeForPlatformPoint(run.platform_fail))
            << "point " << k << ", platform allocation " << run.platform_fail;
      } else {
        EXPECT_TRUE(run.threw_bad_alloc) << "point " << k;
        EXPECT_EQ(run.outcome, Outcome::kNone) << "point " << k;
      }
    }
    tried += points;
  }
  RecordProperty("allocation_failure_points", static_cast<int>(tried));
  std::printf("torture: %ld allocation failure points tried, %s\n", tried,
              HasFailure() ? "NOT all clean" : "all clean");
}

}  // namespace
