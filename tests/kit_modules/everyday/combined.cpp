// What a module mixes: exceptions thrown and caught inside it,
// std::function, std::chrono, std::to_chars, std::shared_mutex,
// std::shared_timed_mutex, std::timed_mutex, aligned new, std::optional
// and std::variant, and the rows above.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "row.h"

namespace {

// Turns text into an int only when the whole string is used up. std::stoi stops at the first
// character it can't use, so "4x" gives 4 with used == 1 against a size of 2 and is rejected.
// Empty text and out-of-range numbers make stoi itself throw; each of these failures ends as
// nullopt.
std::optional<int> Parse(const std::string& text) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size()) throw std::invalid_argument("trailing text: " + text);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs the checks in sequence on one thread, with short-lived helper threads where a lock must be
// contended. A failed expect adds its label to detail and clears ok for good, but later checks
// still run, so one report can name several failures.
void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  std::ostringstream detail;
  bool ok = true;
  const auto expect = [&](bool test, const char* what) {
    if (!test) detail << what << "; ";
    ok = ok && test;
  };
  expect(Parse("42") == 42 && !Parse("4x") && !Parse(""), "exceptions caught inside");

  std::map<std::string, std::function<int(int)>> steps{{"double", [](int n) { return 2 * n; }},
                                                       {"negate", std::negate<int>()}};
  expect(steps["negate"](steps["double"](21)) == -42, "std::function");

  char buffer[16];
  // to_chars writes no terminating null, so written.ptr is the only mark of where the seven digits
  // end, and from_chars needs it as its limit.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, 1234567);
  int back = 0;
  std::from_chars(buffer, written.ptr, back);
  expect(back == 1234567, "to_chars and from_chars");

  std::variant<int, std::string> either = std::string("text");
  expect(std::holds_alternative<std::string>(either) &&
             std::visit([](const auto& v) { return sizeof(v) > 0; }, either),
         "std::variant");

  std::shared_mutex shared;
  int readers = 0;
  {
    std::shared_lock<std::shared_mutex> one(shared);
    std::shared_lock<std::shared_mutex> two(shared);
    readers = 2;
  }
  { std::unique_lock<std::shared_mutex> writer(shared); }
  expect(readers == 2, "std::shared_mutex");

  std::shared_timed_mutex shared_timed;
  bool read_while_written = true;
  {
    std::unique_lock<std::shared_timed_mutex> writer(shared_timed);
    // The attempt comes from a second thread because this one holds the lock exclusively. The join
    // makes the result safe to read and keeps the writer held until the attempt has timed out.
    std::thread([&] {
      read_while_written = shared_timed.try_lock_shared_for(std::chrono::milliseconds(10));
    }).join();
  }
  const bool written_free = shared_timed.try_lock_for(std::chrono::seconds(1));
  if (written_free) shared_timed.unlock();
  expect(!read_while_written && written_free, "std::shared_timed_mutex");

  // C++17's aligned new, of a type aligned beyond what malloc gives.
  struct alignas(64) Line {
    char bytes[64];
  };
  const auto line = std::make_unique<Line>();
  expect(reinterpret_cast<std::uintptr_t>(line.get()) % 64 == 0, "aligned new");

  std::timed_mutex timed;
  timed.lock();
  // Starts true so that only a try_lock_for that really failed can satisfy !got below.
  bool got = true;
  std::thread([&] { got = timed.try_lock_for(std::chrono::milliseconds(10)); }).join();
  timed.unlock();
  bool free_again = timed.try_lock();
#ifndef __SANITIZE_THREAD__
  // ThreadSanitizer's runtime of GCC 12 does not see a lock taken through
  // pthread_mutex_clocklock, and would report its unlock.
  if (free_again) timed.unlock();
  // On either side of the #ifndef, free_again being true here means the mutex is held, which is
  // what the last unlock relies on.
  free_again = free_again && timed.try_lock_for(std::chrono::seconds(1));
#endif
  expect(!got && free_again, "std::timed_mutex");
  if (free_again) timed.unlock();

  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  expect(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(5), "std::chrono");

  auto counted = std::make_shared<int>(7);
  expect(*std::shared_ptr<int>(counted) == 7, "std::shared_ptr");

  try {
    throw std::runtime_error("thrown");
  } catch (const std::runtime_error& error) {
    expect(std::string(error.what()) == "thrown", "a standard exception's type caught");
  }
  // Rethrowing keeps the stored exception's type, so the out_of_range handler matches.
  std::exception_ptr saved = std::make_exception_ptr(std::out_of_range("saved"));
  try {
    std::rethrow_exception(saved);
  } catch (const std::out_of_range& error) {
    expect(std::string(error.what()) == "saved", "std::exception_ptr");
  }
  Report(response, ok, detail.str());
}

}  // namespace

EVERYDAY_MODULE("run", Run)
