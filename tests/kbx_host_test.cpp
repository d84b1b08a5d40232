// kbx-host end to end: runs the built program as a developer does, with the
// real module and with modules of the tests' own, and talks to `serve` over
// loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <json/reader.h>
#include <json/value.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/parse_json.h"
#include "tests/scratch_directory.h"

extern char** environ;

namespace {

using kbx_test::Parse;

constexpr int kTimeoutMs = 20000;

using Clock = std::chrono::steady_clock;

// kbx-host as a child process, its stdout and stderr read through pipes, run
// in the directory `cwd` when one is given.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::string& cwd = "") {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> words = {KBX_HOST};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KBX_HOST, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Returns the next line of stderr, without its '\n', or false at its end
  // or after the timeout.
  bool ReadErrorLine(std::string* line) {
    for (;;) {
      const std::size_t end = err_.find('\n', err_taken_);
      if (end != std::string::npos) {
        *line = err_.substr(err_taken_, end - err_taken_);
        err_taken_ = end + 1;
        return true;
      }
      if (!Pump(kTimeoutMs)) return false;
    }
  }

  // Reads both pipes to their end and waits for the child. Returns its exit
  // status, or 128 + the signal that ended it.
  int Finish(int timeout_ms = kTimeoutMs) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fds_[0] >= 0 || fds_[1] >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) {
        kill(pid_, SIGKILL);  // hung: fail the test instead of waiting forever
        break;
      }
    }
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Waits up to `timeout_ms` for the child to end without reading its
  // pipes. Returns its exit status, or -1 when it has not ended.
  int WaitWithoutReading(int timeout_ms) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  // Reads what is there on the open pipes. Returns false when nothing came
  // within `timeout_ms` or both pipes are at their end.
  bool Pump(int timeout_ms) {
    pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    if (poll(polled, 2, timeout_ms) <= 0) return false;
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || polled[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds_[i], buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // stdout, stderr
  std::string out_;
  std::string err_;
  std::size_t err_taken_ = 0;
};

struct HostRun {
  int status;
  std::string out;
  std::string err;
};

HostRun RunHost(const std::vector<std::string>& args, const std::string& cwd = "",
                int timeout_ms = kTimeoutMs) {
  Child child(args, cwd);
  if (!child.started()) return {-1, "", "not started"};
  const int status = child.Finish(timeout_ms);
  return {status, child.out(), child.err()};
}

// Returns the args of a call with the echo module.
std::vector<std::string> EchoCall(const std::string& method, std::vector<std::string> params) {
  std::vector<std::string> args = {"--module", KBX_ECHO_MODULE, "call", "Test.Echo", "1", method};
  args.insert(args.end(), params.begin(), params.end());
  return args;
}

// True when `text` is exactly one line: no '\n' but the last character.
bool IsOneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

TEST(KbxHostCall, EchoesParametersDecodedAsJsonOrString) {
  static const struct {
    const char* name;
    std::vector<std::string> params;
    const char* data;
  } kCases[] = {
      {"no parameters", {}, "{}"},
      {"a number", {"n=2"}, R"({"n":2})"},
      {"a quoted number is a string", {"s=\"2\""}, R"({"s":"2"})"},
      {"a plain word is a string", {"s=hello"}, R"({"s":"hello"})"},
      {"booleans and null", {"b=true", "x=null"}, R"({"b":true,"x":null})"},
      {"an object", {R"(o={"k":[1,{"z":false}]})"}, R"({"o":{"k":[1,{"z":false}]}})"},
      {"an array", {R"(a=[1,"x"])"}, R"({"a":[1,"x"]})"},
      {"an empty value is an empty string", {"empty="}, R"({"empty":""})"},
      {"split at the first =", {"text=a=b"}, R"({"text":"a=b"})"},
      {"text after a value makes it a string", {"text=2 3"}, R"({"text":"2 3"})"},
      {"broken JSON is a string", {"text={\"k\":"}, R"({"text":"{\"k\":"})"},
      {"a comment is not JSON", {"text=1 // one"}, R"({"text":"1 // one"})"},
      {"parameters the handler does not read", {"n=1", "other=2"}, R"({"n":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HostRun run = RunHost(EchoCall("echo", c.params));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsOneLine(run.out)) << run.out;
    Json::Value want;
    want["success"] = true;
    want["data"] = Parse(c.data);
    EXPECT_EQ(Parse(run.out), want) << run.out;
    EXPECT_EQ(run.out.rfind("{\"success\":true,\"data\":", 0), 0u) << run.out;
  }
}

// What an answer 102 lists of the echo module's table: every API, version
// and method loaded, in the table's order.
#define KBX_ECHO_LOADED                                                                         \
  R"(; loaded: \"Test.Echo\" 1 \"echo\", \"Test.Echo\" 2 \"echo\", \"Test.Echo\" 1 \"fail\", )" \
  R"(\"Test.Echo\" 1 \"silent\", \"Test.Echo\" 1 \"raise\", )"                                  \
  R"(\"Test.Echo\" 1 \"gather\", \"Test.Echo\" 1 \"gathered\", )"                               \
  R"(\"Test.Echo\" 1 \"success_then_error\", \"Test.Echo\" 1 \"error_then_success\", )"         \
  R"(\"Test.Echo\" 1 \"sleep\", \"Test.Echo\" 1 \"big\", \"Test.Echo\" 1 \"churn\", )"          \
  R"(\"Test.Echo\" 1 \"variable\")"

TEST(KbxHostCall, AnswersErrorsWithStatusOne) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
    const char* answer;
  } kCases[] = {
      {"an error with a detail object keeps its code", EchoCall("fail", {}),
       R"({"success":false,"error":{"code":7,"line":12,"sec":"kbx",
           "key":"err_connection_testing_fail"}})"},
      {"no such API",
       {"--module", KBX_ECHO_MODULE, "call", "Test.Nothing", "1", "echo"},
       R"({"success":false,"error":{"code":102,"message":"no API \"Test.Nothing\")" KBX_ECHO_LOADED
       R"("}})"},
      {"no such version",
       {"--module", KBX_ECHO_MODULE, "call", "Test.Echo", "3", "echo"},
       R"({"success":false,"error":{"code":102,
           "message":"no version 3 of API \"Test.Echo\")" KBX_ECHO_LOADED R"("}})"},
      {"no such method in that version",
       {"--module", KBX_ECHO_MODULE, "call", "Test.Echo", "2", "fail"},
       R"({"success":false,"error":{"code":102,
           "message":"no method \"fail\" in API \"Test.Echo\" version 2)" KBX_ECHO_LOADED R"("}})"},
      {"a method that is not UTF-8 keeps its message whole",
       {"--module", KBX_ECHO_MODULE, "call", "Test.Echo", "2", "\xe2\x82"},
       R"({"success":false,"error":{"code":102,
           "message":"no method \"\\xe2\\x82\" in API \"Test.Echo\" version 2)" KBX_ECHO_LOADED
       R"("}})"},
      {"a handler that sets no outcome", EchoCall("silent", {}),
       R"({"success":false,"error":{"code":103,"message":"the handler set no outcome"}})"},
      {"a handler that raises", EchoCall("raise", {}),
       R"({"success":false,"error":{"code":104,
           "message":"the handler raised an exception: boom"}})"},
      {"a handler that sets an error after a success", EchoCall("success_then_error", {}),
       R"x({"success":false,"error":{"code":105,
           "message":"the handler set a second outcome (error 7) after its first (success)"}})x"},
      {"a handler that sets a success after an error", EchoCall("error_then_success", {}),
       R"x({"success":false,"error":{"code":105,
           "message":"the handler set a second outcome (success) after its first (error 7)"}})x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HostRun run = RunHost(c.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(IsOneLine(run.out)) << run.out;
    EXPECT_EQ(Parse(run.out), Parse(c.answer)) << run.out;
  }
}

TEST(KbxHostCall, FindsTheEntryByVersion) {
  const HostRun run =
      RunHost({"--module", KBX_ECHO_MODULE, "call", "Test.Echo", "2", "echo", "n=1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"success\":true,\"data\":{\"version\":2}}\n");
}

TEST(KbxHostCall, HostsOptionNamesTheDiscoveryFile) {
  static const struct {
    const char* name;
    std::vector<std::string> options;
    const char* file;
  } kCases[] = {
      {"the sample by default", {}, KBX_BUILD_SAMPLE_HOSTS},
      {"--hosts FILE", {"--hosts", "/tmp/other hosts.json"}, "/tmp/other hosts.json"},
      {"--hosts=FILE", {"--hosts=rel/hosts.json"}, "rel/hosts.json"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    const std::vector<std::string> call = EchoCall("variable", {"name=QARO_FHOST_FILE"});
    args.insert(args.end(), call.begin(), call.end());
    const HostRun run = RunHost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Parse(run.out)["data"], Json::Value(c.file)) << run.out;
  }
}

// The real module over the sample hosts, as README.md shows it: the host
// puts the handler's answer on the wire as one JSON line.
TEST(KbxHostCall, RealModuleListsTheSampleHosts) {
  static const struct {
    const char* name;
    std::vector<std::string> params;
    const char* want;
    int status;
  } kCases[] = {
      {"second and third by name, decreasing",
       {"sort_by=name", "sort_direction=desc", "offset=1", "limit=2"},
       R"({"success":true,"data":{"offset":1,"servers":[)"
       R"({"ip":"192.168.10.56","name":"Office-PC"},{"ip":"192.168.10.55","name":"Office-PC"}],)"
       R"("total":2}})",
       0},
      {"first three in key order",
       {"limit=3"},
       R"({"success":true,"data":{"offset":0,"servers":[{"ip":"10.0.0.1","name":"Alpha"},)"
       R"({"ip":"192.168.10.30","name":"Archive01"},{"ip":"192.168.10.31","name":"Archive01"}],)"
       R"("total":3}})",
       0},
      {"the count alone", {"limit=0"}, R"({"success":true,"data":{"total":12}})", 0},
      {"an offset as text stays 0",
       {"offset=\"2\"", "limit=1"},
       R"({"success":true,"data":{"offset":0,"servers":[{"ip":"10.0.0.1","name":"Alpha"}],)"
       R"("total":1}})",
       0},
      {"a refused offset", {"offset=-1"}, R"({"success":false,"error":{"code":402}})", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"call", "QARO.KBX.Client", "1", "list_server"};
    args.insert(args.end(), c.params.begin(), c.params.end());
    const HostRun run = RunHost(args);
    EXPECT_EQ(run.out, std::string(c.want) + "\n") << run.err;
    EXPECT_EQ(run.status, c.status);
  }
}

// The tables of all modules are served together, whichever comes first; the
// other module exports the same names as libKBXClient.so and links it.
TEST(KbxHostCall, ServesTheTablesOfSeveralModules) {
  const std::vector<std::string> list_server = {"call", "QARO.KBX.Client", "1", "list_server",
                                                "limit=0"};
  const std::vector<std::string> other = {"call", "Test.Other", "1", "list_server", "tag=x"};
  const std::vector<std::string> echo = {"call", "Test.Echo", "1", "echo", "n=1"};
  static const struct {
    const char* name;
    std::vector<std::string> modules;
    const std::vector<std::string>* call;
    const char* want;
  } kCases[] = {
      {"ours first, ours asked",
       {KBX_MODULE_PATH, KBX_OTHER_MODULE},
       &list_server,
       R"({"success":true,"data":{"total":12}})"},
      {"ours first, other asked",
       {KBX_MODULE_PATH, KBX_OTHER_MODULE},
       &other,
       R"({"success":true,"data":{"module":"other","tag":"x"}})"},
      {"other first, ours asked",
       {KBX_OTHER_MODULE, KBX_MODULE_PATH},
       &list_server,
       R"({"success":true,"data":{"total":12}})"},
      {"other first, other asked",
       {KBX_OTHER_MODULE, KBX_MODULE_PATH},
       &other,
       R"({"success":true,"data":{"module":"other","tag":"x"}})"},
      {"three modules, the last asked",
       {KBX_OTHER_MODULE, KBX_MODULE_PATH, KBX_ECHO_MODULE},
       &echo,
       R"({"success":true,"data":{"n":1}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& module : c.modules) args.insert(args.end(), {"--module", module});
    args.insert(args.end(), c.call->begin(), c.call->end());
    const HostRun run = RunHost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(c.want) + "\n");
  }
}

// A module named without '/' is the file of that name in the current
// directory, not one that the loader's search path happens to hold.
TEST(KbxHostCall, BareModuleNameIsAFileOfTheCurrentDirectory) {
  const std::string echo = KBX_ECHO_MODULE;
  const std::size_t slash = echo.rfind('/');
  const HostRun here =
      RunHost({"--module", echo.substr(slash + 1), "call", "Test.Echo", "1", "echo", "n=1"},
              echo.substr(0, slash));
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(here.out, "{\"success\":true,\"data\":{\"n\":1}}\n");

  const HostRun system =
      RunHost({"--module", "libc.so.6", "call", "Test.Echo", "1", "echo"}, ::testing::TempDir());
  EXPECT_EQ(system.status, 2);
  EXPECT_EQ(system.err.rfind("kbx-host: cannot load module ./libc.so.6: ", 0), 0u) << system.err;
}

TEST(KbxHostCall, VersionPrintsTheProjectVersion) {
  const HostRun run = RunHost({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "kbx-host " KBX_PROJECT_VERSION "\n");
  EXPECT_EQ(run.err, "");
}

TEST(KbxHostCall, BadUsageExitsWithStatusTwo) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
  } kCases[] = {
      {"no command", {}},
      {"unknown command", {"run"}},
      {"call without method", {"call", "QARO.KBX.Client", "1"}},
      {"version not a number", {"call", "QARO.KBX.Client", "one", "list_server"}},
      {"version with trailing text", {"call", "QARO.KBX.Client", "1x", "list_server"}},
      {"version out of range", {"call", "QARO.KBX.Client", "99999999999", "list_server"}},
      {"parameter without =", {"call", "QARO.KBX.Client", "1", "list_server", "offset"}},
      {"parameter without name", {"call", "QARO.KBX.Client", "1", "list_server", "=1"}},
      {"parameter twice", {"call", "QARO.KBX.Client", "1", "list_server", "limit=1", "limit=2"}},
      {"unknown option", {"--frobnicate", "call", "QARO.KBX.Client", "1", "list_server"}},
      {"option without value", {"--module"}},
      {"serve with a stray word", {"serve", "now"}},
      {"serve without port", {"serve", "--listen", "127.0.0.1"}},
      {"serve with a port too large", {"serve", "--listen", "127.0.0.1:65536"}},
      {"serve with IPv6 without brackets", {"serve", "--listen", "::1:8631"}},
      // Shorthands that the C library would take for every interface or
      // for a loopback address: only full numeric addresses are taken.
      {"serve on *", {"serve", "--listen", "*:0"}},
      {"serve on 0", {"serve", "--listen", "0:0"}},
      {"serve on 0x0", {"serve", "--listen", "0x0:0"}},
      {"serve on 127.1", {"serve", "--listen", "127.1:0"}},
      {"serve on a name", {"serve", "--listen", "example.com:0"}},
      {"serve on an empty IPv6 address", {"serve", "--listen", "[]:0"}},
      {"serve with no workers", {"serve", "--workers", "0"}},
      {"serve with too many workers", {"serve", "--workers", "1025"}},
      {"serve with workers not a number", {"serve", "--workers=+4"}},
      {"serve with workers without a value", {"serve", "--workers"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HostRun run = RunHost(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(IsOneLine(run.err)) << run.err;
    EXPECT_EQ(run.err.rfind("kbx-host: ", 0), 0u) << run.err;
  }
}

// Returns the bytes of the file at `path` ("" when it cannot be read).
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a copy of the file at `from` to `to`, cut to `size` bytes (all:
// npos), with `patch` written at `offset`.
void DamagedCopy(const std::string& from, const std::string& to, std::size_t size,
                 std::size_t offset = 0, const std::string& patch = "") {
  std::string bytes = FileBytes(from);
  if (size < bytes.size()) bytes.resize(size);
  bytes.replace(offset, patch.size(), patch);
  std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(KbxHostCall, ModulesThatCannotBeLoadedExitWithStatusTwoAndOneLine) {
  // Damaged copies of the echo module: cut to half its size (the loader
  // would map pages past the end and die of SIGBUS), and marked as a file
  // of 64-bit PowerPC (e_machine 21).
  const std::string half = ::testing::TempDir() + "/kbx_host_half.so";
  const std::string other = ::testing::TempDir() + "/kbx_host_other_machine.so";
  struct stat echo_status;
  ASSERT_EQ(stat(KBX_ECHO_MODULE, &echo_status), 0);
  DamagedCopy(KBX_ECHO_MODULE, half, static_cast<std::size_t>(echo_status.st_size) / 2);
  DamagedCopy(KBX_ECHO_MODULE, other, std::string::npos, 18, std::string("\x15\x00", 2));
  // The echo module by another path to the same file.
  const std::string echo_path = KBX_ECHO_MODULE;
  const std::string echo_again =
      echo_path.substr(0, echo_path.rfind('/')) + "/." + echo_path.substr(echo_path.rfind('/'));
  const struct {
    const char* name;
    std::vector<std::string> modules;
    std::string says;
  } kCases[] = {
      {"no such file",
       {"/nonexistent/libNothing.so"},
       "cannot load module /nonexistent/libNothing.so"},
      {"not a shared object",
       {KBX_SAMPLE_HOSTS},
       std::string("cannot load module ") + KBX_SAMPLE_HOSTS + ": not an ELF file"},
      {"no GetAPITable", {KBX_WRONG_ENTRY_NAME_MODULE}, "has no GetAPITable"},
      {"GetAPITable only in a linked library",
       {KBX_BORROWED_ENTRY_MODULE},
       std::string(KBX_BORROWED_ENTRY_MODULE) +
           " does not export GetAPITable; the one found belongs to " + KBX_MODULE_PATH},
      {"GetAPITable raises",
       {KBX_THROWING_ENTRY_MODULE},
       "GetAPITable raised an exception: no table today"},
      {"GetAPITable gives null", {KBX_NULL_TABLE_MODULE}, "GetAPITable gave no table"},
      {"a table without entries", {KBX_EMPTY_TABLE_MODULE}, "its API table has no entries"},
      {"an entry without handler", {KBX_INCOMPLETE_ENTRY_MODULE}, "entry 1 of its API table lacks"},
      {"the second of two modules",
       {KBX_ECHO_MODULE, "/nonexistent/libNothing.so"},
       "cannot load module /nonexistent/libNothing.so"},
      {"one file twice",
       {KBX_ECHO_MODULE, KBX_ECHO_MODULE},
       std::string("module ") + KBX_ECHO_MODULE + " is given twice"},
      {"one file under two paths",
       {KBX_ECHO_MODULE, echo_again},
       "module " + echo_again + " is given twice (also as " + KBX_ECHO_MODULE + ")"},
      {"a module that needs libKBXClient.so, given alone",
       {KBX_NEEDS_KIT_MODULE},
       "(libKBXClient.so, which it needs, is neither loaded nor on the loader's path: give "
       "libKBXClient.so before the modules that link it)"},
      {"a module cut short", {half}, "cannot load module " + half + ": truncated: "},
      {"a module of another machine",
       {other},
       "cannot load module " + other +
           ": it is a file for 64-bit little-endian PowerPC, not for this machine (x86-64)"},
      {"a module that crashes while it is loaded",
       {KBX_CRASH_IN_LOAD_MODULE},
       std::string("cannot load module ") + KBX_CRASH_IN_LOAD_MODULE +
           ": it crashed while it was loaded or while its table was read (signal SIGSEGV)"},
      {"a module whose GetAPITable crashes",
       {KBX_CRASH_IN_TABLE_MODULE},
       std::string("cannot load module ") + KBX_CRASH_IN_TABLE_MODULE +
           ": it crashed while it was loaded or while its table was read (signal SIGSEGV)"},
      {"a module whose GetAPITable aborts",
       {KBX_ABORT_IN_TABLE_MODULE},
       std::string("cannot load module ") + KBX_ABORT_IN_TABLE_MODULE +
           ": it crashed while it was loaded or while its table was read (signal SIGABRT)"},
      {"one table declaring one entry twice",
       {KBX_TWICE_IN_TABLE_MODULE},
       std::string("API \"Test.Broken\" version 1 method \"good\" is declared twice by ") +
           KBX_TWICE_IN_TABLE_MODULE + " (entries 0 and 2)"},
      {"two modules declaring one entry",
       {KBX_ECHO_MODULE, KBX_DUPLICATE_ENTRY_MODULE},
       std::string("API \"Test.Echo\" version 1 method \"echo\" is declared by both ") +
           KBX_ECHO_MODULE + " and " + KBX_DUPLICATE_ENTRY_MODULE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"call", "serve"}) {
      std::vector<std::string> args;
      for (const std::string& module : c.modules) args.insert(args.end(), {"--module", module});
      args.push_back(command);
      if (std::strcmp(command, "call") == 0) {
        args.insert(args.end(), {"Test.Broken", "1", "good"});
      } else {
        args.insert(args.end(), {"--listen", "127.0.0.1:0"});
      }
      const HostRun run = RunHost(args);
      EXPECT_EQ(run.status, 2) << command;
      EXPECT_EQ(run.out, "") << command;
      EXPECT_TRUE(IsOneLine(run.err)) << command << ": " << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << command << ": " << run.err;
    }
  }
}

// kbx-host serve on a free loopback port, stopped by a signal at the end.
class Server {
 public:
  // `listen`: the address to listen on, with port 0.
  explicit Server(std::vector<std::string> options,
                  const std::vector<std::string>& serve_options = {},
                  const std::string& listen = "127.0.0.1:0") {
    options.insert(options.end(), {"serve", "--listen", listen});
    options.insert(options.end(), serve_options.begin(), serve_options.end());
    child_ = std::make_unique<Child>(options);
    // "kbx-host: listening on http://HOST:PORT/webapi", after the warnings.
    std::string line;
    const std::string prefix = "kbx-host: listening on http://";
    while (port_ == 0 && child_->ReadErrorLine(&line)) {
      const std::size_t path = line.rfind("/webapi");
      const std::size_t colon = line.rfind(':', path);
      if (line.rfind(prefix, 0) == 0 && path != std::string::npos && colon != std::string::npos) {
        port_ = std::atoi(line.c_str() + colon + 1);
      } else {
        first_lines_ += line + "\n";
      }
    }
  }

  int port() const { return port_; }
  // The lines of stderr before the one that names the address bound.
  const std::string& first_lines() const { return first_lines_; }
  pid_t pid() const { return child_->pid(); }

  // Returns the next line of stderr (waiting for it), or false.
  bool ReadErrorLine(std::string* line) { return child_->ReadErrorLine(line); }

  // Returns the answer to GET `target`, or null when there is none.
  httplib::Result Get(const std::string& target) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kTimeoutMs / 1000, 0);
    client.set_url_encode(false);  // the targets are sent as written
    return client.Get(target.c_str());
  }

  Child& child() { return *child_; }

  // Sends `signal_number` and returns the exit status; `log` gets stderr.
  int Stop(int signal_number, std::string* log, int timeout_ms = kTimeoutMs) {
    kill(child_->pid(), signal_number);
    const int status = child_->Finish(timeout_ms);
    *log = child_->err();
    return status;
  }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string first_lines_;
};

// An HTTP answer as read off the socket.
struct RawAnswer {
  int status = 0;    // 0 when no answer came
  std::string head;  // the status line and the header lines
  std::string body;
};

// Sends `request` as written to 127.0.0.1:`port` on a connection of its own
// and reads until the server closes it. Independent of any HTTP library, so
// that it shows what goes over the wire.
// `to`: the IPv4 address to connect to.
RawAnswer Exchange(int port, const std::string& request, const std::string& to = "127.0.0.1") {
  RawAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  const timeval timeout = {kTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, to.c_str(), &address.sin_addr) != 1) {
    close(fd);
    return answer;
  }
  std::string text;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  const std::size_t end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::atoi(text.c_str() + text.find(' ') + 1);
  answer.head = text.substr(0, end + 2);
  answer.body = text.substr(end + 4);
  return answer;
}

// Returns the value of header `name` (any case) in `head`, or "(absent)".
std::string Header(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    at = end;
  }
  return "(absent)";
}

std::size_t CountLines(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(KbxHostServe, AnswersWithTheBodiesOfCall) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  static const struct {
    const char* name;
    const char* query;
    std::vector<std::string> call;
  } kCases[] = {
      {"decoded parameters",
       "api=Test.Echo&version=1&method=echo&n=2&s=%222%22&o=%7B%22k%22%3A%5B1%5D%7D&text=a+b%3Dc",
       {"call", "Test.Echo", "1", "echo", "n=2", "s=\"2\"", "o={\"k\":[1]}", "text=a b=c"}},
      {"a plus is a space, %2B a plus",
       "api=Test.Echo&version=1&method=echo&text=a+b%2Bc%20d",
       {"call", "Test.Echo", "1", "echo", "text=a b+c d"}},
      {"an empty value",
       "version=1&method=echo&api=Test.Echo&empty=",
       {"call", "Test.Echo", "1", "echo", "empty="}},
      {"another version",
       "api=Test.Echo&version=2&method=echo",
       {"call", "Test.Echo", "2", "echo"}},
      {"an error answer",
       "api=Test.Echo&version=1&method=fail",
       {"call", "Test.Echo", "1", "fail"}},
      {"no such method",
       "api=Test.Echo&version=1&method=nothing",
       {"call", "Test.Echo", "1", "nothing"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--module", KBX_ECHO_MODULE};
    args.insert(args.end(), c.call.begin(), c.call.end());
    const HostRun call = RunHost(args);
    const httplib::Result answer = server.Get(std::string("/webapi?") + c.query);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(answer->body, call.out);
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log, "\"GET /webapi?"), std::size(kCases)) << log;
}

// The request lines are gathered and written out within a second while the
// server runs, and at its stop; --quiet leaves them out, and nothing else.
TEST(KbxHostServe, LogsEachRequestWithinASecondUnlessQuiet) {
  const std::string target = "/webapi?api=Test.Echo&version=1&method=echo";
  {
    Server server({"--module", KBX_ECHO_MODULE});
    ASSERT_TRUE(server.Get(target));
    std::string line;
    ASSERT_TRUE(server.ReadErrorLine(&line)) << "no line within " << kTimeoutMs << " ms";
    EXPECT_NE(line.find("\"GET " + target + "\" 200 "), std::string::npos) << line;
    ASSERT_TRUE(server.Get(target));
    std::string log;
    EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
    // The whole of stderr: the first line and the second, written at the stop.
    EXPECT_EQ(CountLines(log, "\"GET " + target), 2u) << log;
  }
  Server quiet({"--module", KBX_ECHO_MODULE}, {"--quiet"});
  ASSERT_NE(quiet.port(), 0);
  ASSERT_TRUE(quiet.Get(target));
  ASSERT_TRUE(quiet.Get("/nowhere"));
  std::string log;
  EXPECT_EQ(quiet.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log, "\"GET "), 0u) << log;
  EXPECT_EQ(CountLines(log, "kbx-host: stopping on signal"), 1u) << log;
}

TEST(KbxHostServe, RefusesMalformedRequestsAndUnknownPaths) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  static const struct {
    const char* target;
    int status;
  } kCases[] = {
      {"/webapi", 400},
      {"/webapi?version=1&method=echo", 400},
      {"/webapi?api=Test.Echo&method=echo", 400},
      {"/webapi?api=Test.Echo&version=1", 400},
      {"/webapi?api=Test.Echo&version=x&method=echo", 400},
      {"/webapi?api=Test.Echo&version=1&method=echo&method=fail", 400},
      {"/webapi?api=Test.Echo&version=1&method=echo&n=1&n=2", 400},
      {"/webapi?api=Test.Echo&version=1&method=echo&n=1&n=1", 400},
      {"/webapi?api=Test.Echo&version=1&method=echo&version=1", 400},
      {"/webapi?api=Test.Echo&version=1&method=echo&=5", 400},
      {"/webapi?api=Test.Echo&version=1&method=echo&n=1&n", 400},
      {"/", 404},
      {"/webapi/echo?api=Test.Echo&version=1&method=echo", 404},
      {"/other", 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const httplib::Result answer = server.Get(c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(IsOneLine(answer->body)) << answer->body;
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGINT, &log), 0);
  EXPECT_EQ(CountLines(log, "\"GET /"), std::size(kCases)) << log;
}

TEST(KbxHostServe, AnswersMethodsOtherThanGetWith405) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  const std::string target = " /webapi?api=Test.Echo&version=1&method=echo&n=1 HTTP/1.1\r\n";
  const std::string headers = "Host: 127.0.0.1\r\nConnection: close\r\n";
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    const RawAnswer answer =
        Exchange(server.port(), method + target + headers + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status, 405) << answer.head;
    EXPECT_EQ(Header(answer.head, "Allow"), "GET") << answer.head;
  }
  const RawAnswer get = Exchange(server.port(), "GET" + target + headers + "\r\n");
  EXPECT_EQ(get.status, 200) << get.head;
  EXPECT_EQ(get.body, "{\"success\":true,\"data\":{\"n\":1}}\n");
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// A handler that breaks the rule of one outcome per call is a fault of the
// server side: HTTP 500, with the host's error answer as the body. Any other
// answer, error answers of the host included, is a 200.
TEST(KbxHostServe, AnswersASecondOutcomeWith500) {
  Server server({"--module", KBX_ECHO_MODULE, "--module", KBX_OTHER_MODULE});
  ASSERT_NE(server.port(), 0);
  static const struct {
    const char* query;
    std::vector<std::string> call;
    int status;
  } kCases[] = {
      {"api=Test.Echo&version=1&method=success_then_error",
       {"Test.Echo", "1", "success_then_error"},
       500},
      {"api=Test.Echo&version=1&method=error_then_success",
       {"Test.Echo", "1", "error_then_success"},
       500},
      {"api=Test.Echo&version=1&method=silent", {"Test.Echo", "1", "silent"}, 200},
      {"api=Test.Echo&version=1&method=fail", {"Test.Echo", "1", "fail"}, 200},
      {"api=Test.Other&version=1&method=list_server&tag=x",
       {"Test.Other", "1", "list_server", "tag=x"},
       200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const RawAnswer answer =
        Exchange(server.port(), std::string("GET /webapi?") + c.query +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(Header(answer.head, "Content-Type"), "application/json");
    std::vector<std::string> args = {"--module", KBX_ECHO_MODULE, "--module", KBX_OTHER_MODULE,
                                     "call"};
    args.insert(args.end(), c.call.begin(), c.call.end());
    EXPECT_EQ(answer.body, RunHost(args).out);
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

TEST(KbxHostServe, RealModuleBodiesMatchCall) {
  Server server({});
  ASSERT_NE(server.port(), 0);
  const HostRun call = RunHost({"call", "QARO.KBX.Client", "1", "list_server", "sort_by=name",
                                "sort_direction=desc", "offset=1", "limit=2"});
  const httplib::Result answer = server.Get(
      "/webapi?api=QARO.KBX.Client&version=1&method=list_server&sort_by=name"
      "&sort_direction=desc&offset=1&limit=2");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, call.out);
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// The "gather" handler answers {"met":true} only when kGroup calls of it run
// at the same time; the echo requests around them must keep their own
// bodies. Each gather request is sent once the one before it is seen
// running, on a connection (and so a thread) of its own.
TEST(KbxHostServe, AnswersManyRequestsAtOnce) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  constexpr int kGroup = 4;
  constexpr int kEchoes = 16;
  std::vector<std::string> bodies(kGroup + kEchoes);
  std::vector<std::thread> clients;
  const auto ask = [&server, &bodies](int i, const std::string& target) {
    const httplib::Result answer = server.Get(target);
    bodies[static_cast<std::size_t>(i)] = answer ? answer->body : "no answer";
  };
  for (int i = 0; i < kGroup; ++i) {
    clients.emplace_back(
        ask, i, "/webapi?api=Test.Echo&version=1&method=gather&n=" + std::to_string(kGroup));
    const std::string running =
        "{\"success\":true,\"data\":{\"gathered\":" + std::to_string(i + 1) + "}}\n";
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (i + 1 < kGroup && Clock::now() < give_up) {
      const httplib::Result answer = server.Get("/webapi?api=Test.Echo&version=1&method=gathered");
      if (answer && answer->body == running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  for (int i = kGroup; i < kGroup + kEchoes; ++i) {
    clients.emplace_back(ask, i,
                         "/webapi?api=Test.Echo&version=1&method=echo&n=" + std::to_string(i));
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kGroup + kEchoes; ++i) {
    SCOPED_TRACE(i);
    const std::string want =
        i < kGroup ? "{\"success\":true,\"data\":{\"met\":true}}\n"
                   : "{\"success\":true,\"data\":{\"n\":" + std::to_string(i) + "}}\n";
    EXPECT_EQ(bodies[static_cast<std::size_t>(i)], want);
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log, "\"GET /webapi?api=Test.Echo&version=1&method=gather&"),
            static_cast<std::size_t>(kGroup))
      << log;
  EXPECT_EQ(CountLines(log, "\"GET /webapi?api=Test.Echo&version=1&method=echo&"),
            static_cast<std::size_t>(kEchoes))
      << log;
}

TEST(KbxHostServe, ReportsAnAddressInUse) {
  Server first({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(first.port(), 0);
  const HostRun second = RunHost({"--module", KBX_ECHO_MODULE, "serve", "--listen",
                                  "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                            ": Address already in use"),
            std::string::npos)
      << second.err;
  std::string log;
  EXPECT_EQ(first.Stop(SIGTERM, &log), 0);
}

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Under the sanitizers, freed memory is held back (to catch its use), so
// the resident memory says nothing of what the program holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsTheProgramsOwn = false;
#else
constexpr bool kMemoryIsTheProgramsOwn = true;
#endif

// How much longer than on an idle machine a wait may take here: the
// sanitizers slow everything down several times, and a machine of two
// cores shared with other work (CI, a developer's) slows it again.
long Generous(long ms) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kSanitizers = 5;
#else
  constexpr long kSanitizers = 1;
#endif
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const long few_cpus =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) <= 2 ? 2 : 1;
  return ms * kSanitizers * few_cpus * 2;
}

// Returns the CPU time, in ms, that process `pid` has used.
long CpuMilliseconds(pid_t pid) {
  const std::string text = FileBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    if (i == 15) break;
  }
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// The value of "NAME:" in /proc/PID/status, or "".
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// A raw loopback TCP connection, for what an HTTP client library would not
// send: part of a request, a request head without end, pipelined requests.
class RawConnection {
 public:
  // `receive_buffer`: the socket's SO_RCVBUF, when not 0.
  explicit RawConnection(int port, int receive_buffer = 0)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return connected_; }

  // Sends all of `data`. Returns false once the server has closed.
  bool Send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads what the server sends within `timeout_ms`. Returns true when the
  // server closed the connection (end of stream or reset) within it.
  bool ReadUntilClosed(int timeout_ms, std::string* received = nullptr) {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const long left = -MillisecondsSince(give_up);
      if (left <= 0) return false;
      pollfd polled = {fd_, POLLIN, 0};
      if (poll(&polled, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      if (received != nullptr) received->append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Reads until `wanted` bytes in all have come (counted in `received`),
  // waiting at most `timeout_ms`. Returns false when the server closed or
  // the time ran out first.
  bool ReadSome(std::size_t wanted, long timeout_ms, std::size_t* received) {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (*received < wanted) {
      const long left = -MillisecondsSince(give_up);
      if (left <= 0) return false;
      pollfd polled = {fd_, POLLIN, 0};
      if (poll(&polled, 1, static_cast<int>(left)) <= 0) continue;
      // In large reads, so that the client keeps up with the server.
      std::vector<char> buffer(1 << 20);
      const ssize_t n = recv(fd_, buffer.data(), std::min(buffer.size(), wanted - *received), 0);
      if (n <= 0) return false;
      *received += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads what is there, up to `most` bytes, without waiting (counted in
  // `received`). Returns true when the server has closed the connection.
  bool ReadUpTo(std::size_t most, std::size_t* received) {
    std::size_t taken = 0;
    while (taken < most) {
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, most - taken), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n < 0) return false;
      taken += static_cast<std::size_t>(n);
      *received += static_cast<std::size_t>(n);
    }
    return false;
  }

  // Reads everything until the connection ends, waiting at most
  // `timeout_ms` (counted in `received`). Returns 0 for an orderly end, the
  // errno of a reset, or -1 when it had not ended in time.
  int ReadToEnd(long timeout_ms, std::size_t* received) {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const long left = -MillisecondsSince(give_up);
      if (left <= 0) return -1;
      pollfd polled = {fd_, POLLIN, 0};
      if (poll(&polled, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return 0;
      if (n < 0) return errno;
      *received += static_cast<std::size_t>(n);
    }
  }

  // Ends the connection with a reset: what the server sent and the client
  // did not read is thrown away.
  void Reset() {
    const linger now = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd_);
    fd_ = -1;
  }

  // True when the server has sent something or closed, without waiting.
  bool HasAnswered() {
    pollfd polled = {fd_, POLLIN, 0};
    return poll(&polled, 1, 0) > 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Returns the kilobytes of the field `name` of process `pid`'s status
// (VmRSS, VmSize), or -1 when it has none (the process has ended).
long StatusKilobytes(pid_t pid, const std::string& name) {
  const std::string value = StatusField(pid, name);
  return value.empty() ? -1 : std::stol(value);
}

// Returns the kilobytes of memory that process `pid` holds (VmRSS).
long ResidentKilobytes(pid_t pid) { return StatusKilobytes(pid, "VmRSS"); }

constexpr char kListTarget[] = "/webapi?api=QARO.KBX.Client&version=1&method=list_server&limit=1";

// 200 connections that send part of a request line and go quiet, and 30
// that trickle header lines, must not keep a normal client waiting; the
// tricklers are dropped once their head is late.
TEST(KbxHostServeUnderAttack, SlowClientsDoNotHoldUpOthers) {
  Server server({});
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->Send("GET /webapi?api=QARO");
  }
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (int i = 0; i < 30; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(tricklers.back()->connected());
    tricklers.back()->Send(std::string("GET ") + kListTarget + " HTTP/1.1\r\n");
  }
  // Once a request behind them is answered, the server has taken every
  // attacking connection (a thread each, slow to start under the
  // sanitizers); the normal client is timed from there.
  ASSERT_TRUE(server.Get(kListTarget));
  const Clock::time_point attack_start = Clock::now();
  std::atomic<bool> trickling{true};
  std::thread trickle([&tricklers, &trickling] {
    while (trickling) {
      for (auto& trickler : tricklers) trickler->Send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // A normal client, again and again while the attack goes on.
  long slowest_ms = 0;
  int answered = 0;
  for (int i = 0; i < 12; ++i) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(Generous(500) / 1000, 0);
    client.set_read_timeout(Generous(500) / 1000, 0);
    const Clock::time_point asked = Clock::now();
    const httplib::Result answer = client.Get(kListTarget);
    slowest_ms = std::max(slowest_ms, MillisecondsSince(asked));
    if (answer && answer->status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answered, 12);
  EXPECT_LT(slowest_ms, Generous(500));

  // The tricklers' heads are late by now: each connection gets closed.
  int dropped = 0;
  for (auto& trickler : tricklers) {
    const long left = std::max(0L, Generous(4000) - MillisecondsSince(attack_start));
    dropped += trickler->ReadUntilClosed(static_cast<int>(left)) ? 1 : 0;
  }
  trickling = false;
  trickle.join();
  EXPECT_EQ(dropped, 30);
  EXPECT_LT(MillisecondsSince(attack_start), Generous(4000));
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_NE(log.find("(dropped: the request took longer than"), std::string::npos) << log;
}

// More connections than the server takes: it never serves more than its
// bound at once (a thread each), those beyond are closed with a line in the
// log, and once the flood is gone every place is free again.
TEST(KbxHostServeUnderAttack, BoundsTheConnectionsAndSaysSo) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  const int own_threads = std::stoi(StatusField(server.pid(), "Threads"));
  // Opened from 8 threads at once; each trickles a request line, so that
  // none is closed as idle.
  std::vector<std::unique_ptr<RawConnection>> flood(560);
  std::vector<std::thread> openers;
  for (std::size_t t = 0; t < 8; ++t) {
    openers.emplace_back([&flood, &server, t] {
      for (std::size_t i = t; i < flood.size(); i += 8) {
        flood[i] = std::make_unique<RawConnection>(server.port());
        flood[i]->Send("GET /webapi?api=");
      }
    });
  }
  for (std::thread& opener : openers) opener.join();
  for (auto& connection : flood) ASSERT_TRUE(connection->connected());
  std::atomic<bool> trickling{true};
  std::thread trickle([&flood, &trickling] {
    while (trickling) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (auto& connection : flood) connection->Send("x");
    }
  });
  // Until the server has closed every connection beyond the bound (at once,
  // or once one has waited a second for its request and gives its place
  // up), the number of its threads says how many it serves.
  int most_threads = 0;
  int closed = 0;
  const Clock::time_point opened = Clock::now();
  while (closed < 560 - 512 && MillisecondsSince(opened) < Generous(10000)) {
    most_threads = std::max(most_threads, std::stoi(StatusField(server.pid(), "Threads")));
    closed = 0;
    for (auto& connection : flood) closed += connection->HasAnswered() ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  trickling = false;
  trickle.join();
  EXPECT_GE(closed, 560 - 512);
  // A connection given up may end while the one that took its place
  // starts: a few more threads than the bound, never 560.
  EXPECT_LE(most_threads, own_threads + 512 + 8);
  flood.clear();
  // Every place is free again: 512 clients at once, each with a request
  // and the connection kept open, all answered.
  std::vector<std::unique_ptr<RawConnection>> clients(512);
  for (auto& client : clients) {
    client = std::make_unique<RawConnection>(server.port());
    client->Send(
        "GET /webapi?api=Test.Echo&version=1&method=echo&n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  int answered = 0;
  for (auto& client : clients) {
    std::size_t received = 0;
    answered += client->ReadSome(1, Generous(10000), &received) ? 1 : 0;
  }
  EXPECT_EQ(answered, 512);
  clients.clear();
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  // One line a second for the whole flood, not one per refused connection.
  // (A server slow to take the flood, as under the sanitizers on a busy
  // machine, may close the first connections for their deadline before it
  // reaches the bound: then nothing was refused.)
  const std::size_t refusal_lines =
      CountLines(log, "kbx-host: refused a connection from 127.0.0.1:");
  if (most_threads >= own_threads + 512) {
    EXPECT_GE(refusal_lines + CountLines(log, "its connection went to a new one"), 1u) << log;
  }
  EXPECT_LE(refusal_lines, static_cast<std::size_t>(MillisecondsSince(opened) / 1000 + 1)) << log;
}

// Header lines without end: the head is refused once it outgrows the
// connection's memory, and the server does not grow with it.
TEST(KbxHostServeUnderAttack, RefusesAnOverlongHeadWithBoundedMemory) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  const long before = ResidentKilobytes(server.pid());
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  connection.Send(
      "GET /webapi?api=Test.Echo&version=1&method=echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const std::string line = "X-Padding: " + std::string(4083, 'p') + "\r\n";  // 4 KiB
  std::size_t sent = 0;
  while (sent < (64u << 20) && !connection.HasAnswered() && connection.Send(line)) {
    sent += line.size();
  }
  std::string received;
  EXPECT_TRUE(connection.ReadUntilClosed(static_cast<int>(Generous(2500)), &received));
  // What the server did not read waits in the two sockets' buffers, a few
  // MB on loopback.
  EXPECT_LT(sent, 16u << 20) << "the server took " << sent << " bytes of head";
  if (!received.empty()) {
    EXPECT_EQ(received.rfind("HTTP/1.1 431", 0), 0u) << received.substr(0, 80);
  }
  const long after = ResidentKilobytes(server.pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " kB before, " << after << " kB after";
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_NE(log.find("431 - (refused: the request head is too large"), std::string::npos) << log;
}

TEST(KbxHostServeUnderAttack, AnswersPipelinedRequestsInOrder) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  std::string requests;
  for (int n = 1; n <= 5; ++n) {
    requests += "GET /webapi?api=Test.Echo&version=1&method=echo&n=" + std::to_string(n) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (n == 5 ? "Connection: close\r\n" : "") +
                "\r\n";
  }
  ASSERT_TRUE(connection.Send(requests));
  std::string received;
  EXPECT_TRUE(connection.ReadUntilClosed(static_cast<int>(Generous(2500)), &received));
  std::vector<std::string> bodies;
  for (std::size_t at = received.find("{\"success\""); at != std::string::npos;
       at = received.find("{\"success\"", at + 1)) {
    bodies.push_back(received.substr(at, received.find('\n', at) - at));
  }
  ASSERT_EQ(bodies.size(), 5u) << received;
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(bodies[static_cast<std::size_t>(n - 1)],
              "{\"success\":true,\"data\":{\"n\":" + std::to_string(n) + "}}");
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

TEST(KbxHostServeUnderAttack, StopsWithinASecondWhileSlowClientsAreConnected) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Server server({"--module", KBX_ECHO_MODULE});
    ASSERT_NE(server.port(), 0);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 4; ++i) {
      slow.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(slow.back()->connected());
      slow.back()->Send(i == 0 ? "GET /webapi?api=Te" : "GET /webapi HTTP/1.1\r\nX-Slow: 1\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 1; i < slow.size(); ++i) slow[i]->Send("X-Slow: 2\r\n");
    const Clock::time_point stop = Clock::now();
    std::string log;
    EXPECT_EQ(server.Stop(signal_number, &log, static_cast<int>(Generous(2500))), 0) << log;
    EXPECT_LT(MillisecondsSince(stop), Generous(1000));
    EXPECT_NE(log.find("(dropped: the server stopped)"), std::string::npos) << log;
    // The library took every step of the stop without a complaint (such as
    // a listening socket that it could not stop watching).
    EXPECT_EQ(log.find("kbx-host: http: "), std::string::npos) << log;
  }
}

// Whatever bytes the target holds, the log line of a request stays one line
// that cannot pass for another one or drive a terminal.
TEST(KbxHostServeUnderAttack, EscapesTheLoggedTarget) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.Send(
        "GET /webapi?api=Test.Echo&version=1&method=echo&s=\x1b[2J\"x\\\x7f\xc3\xa9 HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(connection.ReadUntilClosed(static_cast<int>(Generous(2500))));
  }
  {
    // A head that the server cannot parse is logged as such.
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.Send("GET /webapi?x=\x1b[1m HTTP/1.1\r\nno colon here\r\n\r\n");
    EXPECT_TRUE(connection.ReadUntilClosed(static_cast<int>(Generous(2500))));
  }
  // A long target of bytes that are escaped to four each: its line is cut
  // and says how long the target was.
  const std::string long_target = "/webapi?x=" + std::string(30000, '\xff');
  for (int i = 0; i < 4; ++i) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.Send("GET " + long_target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(connection.ReadUntilClosed(static_cast<int>(Generous(2500))));
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log, "\\xff...[" + std::to_string(long_target.size()) + " bytes]\" 400 "),
            4u)
      << log.substr(0, 4000);
  for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
    EXPECT_LE(log.find('\n', at) - at, 2048u + 200u);
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\x7f'), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /webapi?api=Test.Echo&version=1&method=echo&s=\\x1b[2J\\x22x\\x5c"
                     "\\x7f\\xc3\\xa9\" 200 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"- /webapi?x=\\x1b[1m\" 400 - (refused: "), std::string::npos) << log;
  // Every line is one of the server's.
  for (std::size_t at = log.find('\n'); at + 1 < log.size(); at = log.find('\n', at + 1)) {
    EXPECT_EQ(log.compare(at + 1, 10, "kbx-host: "), 0) << log.substr(at + 1, 80);
  }
}

// stderr a pipe that nobody reads (a terminal not scrolled, a stalled
// session): the log drops lines instead of holding up the server, which
// answers at once after thousands of requests, and stops on a signal.
TEST(KbxHostServeUnderAttack, AStderrThatNobodyReadsHoldsUpNothing) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(2, 0);
  const std::string target =
      "/webapi?api=Test.Echo&version=1&method=echo&s=" + std::string(200, 'a');
  int answered = 0;
  for (int i = 0; i < 3000; ++i) answered += client.Get(target.c_str()) ? 1 : 0;
  EXPECT_EQ(answered, 3000);
  const Clock::time_point asked = Clock::now();
  const httplib::Result answer = client.Get(target.c_str());
  EXPECT_TRUE(answer);
  EXPECT_LT(MillisecondsSince(asked), Generous(500));
  const Clock::time_point stop = Clock::now();
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.child().WaitWithoutReading(static_cast<int>(Generous(2500))), 0);
  EXPECT_LT(MillisecondsSince(stop), Generous(1000));
}

// Bodies: one that trickles in is cut off at the request's deadline, one
// declared larger than the bound is refused before it is read, one sent in
// chunks beyond the bound ends its connection. And 520 clients that trickle
// bodies do not shut a normal client out: at the bound of connections, the
// one that has waited longest for its request gives its place up.
TEST(KbxHostServeUnderAttack, BoundsRequestBodiesInTimeAndSize) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  const std::string head = "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  {
    RawConnection declared(server.port());
    ASSERT_TRUE(declared.connected());
    declared.Send(head + "Content-Length: 2147483648\r\n\r\n" + std::string(65536, 'b'));
    std::string received;
    const Clock::time_point sent = Clock::now();
    EXPECT_TRUE(declared.ReadUntilClosed(static_cast<int>(Generous(2500)), &received));
    EXPECT_LT(MillisecondsSince(sent), Generous(500));
    EXPECT_EQ(received.rfind("HTTP/1.1 413 ", 0), 0u) << received.substr(0, 80);
  }
  {
    RawConnection chunked(server.port());
    ASSERT_TRUE(chunked.connected());
    chunked.Send(head + "Transfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(65536, 'c') + "\r\n";
    std::size_t sent = 0;
    while (sent < (64u << 20) && !chunked.HasAnswered() && chunked.Send(chunk)) {
      sent += chunk.size();
    }
    EXPECT_TRUE(chunked.ReadUntilClosed(static_cast<int>(Generous(2500))));
    EXPECT_LT(sent, 16u << 20) << "the server took " << sent << " bytes of body";
  }

  constexpr int kTricklers = 520;
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>(server.port()));
    tricklers.back()->Send(head + "Content-Length: 100000\r\n\r\n");
  }
  const Clock::time_point attack_start = Clock::now();
  std::atomic<bool> trickling{true};
  std::thread trickle([&tricklers, &trickling] {
    while (trickling) {
      for (auto& trickler : tricklers) trickler->Send("b");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  int answered = 0;
  long slowest_ms = 0;
  constexpr int kAsked = 10;
  for (int i = 0; i < kAsked; ++i) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(Generous(1000) / 1000, 0);
    client.set_read_timeout(Generous(1000) / 1000, 0);
    const Clock::time_point asked = Clock::now();
    const httplib::Result answer = client.Get("/webapi?api=Test.Echo&version=1&method=echo&n=1");
    slowest_ms = std::max(slowest_ms, MillisecondsSince(asked));
    if (answer && answer->status == 200) ++answered;
  }
  EXPECT_EQ(answered, kAsked);
  EXPECT_LT(slowest_ms, Generous(1000));
  int closed = 0;
  for (auto& trickler : tricklers) {
    const long left = std::max(0L, Generous(8000) - MillisecondsSince(attack_start));
    closed += trickler->ReadUntilClosed(static_cast<int>(left)) ? 1 : 0;
  }
  trickling = false;
  trickle.join();
  EXPECT_EQ(closed, kTricklers);
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_NE(log.find("(dropped: the request took longer than 3 s)"), std::string::npos);
  EXPECT_NE(log.find(" 413 "), std::string::npos);
  EXPECT_NE(log.find("(refused: the request body is larger than"), std::string::npos);
}

// A body framed two ways, or in a way that serve does not read, is refused
// and its connection closed: what follows it on the connection (a request
// smuggled in the body, as one reader of the framing or the other sees it)
// is never answered.
TEST(KbxHostServeUnderAttack, RefusesABodyFramedTwoWaysOrUnknown) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  const std::string head =
      "GET /webapi?api=Test.Echo&version=1&method=echo&n=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n";
  const std::string smuggled =
      "GET /webapi?api=Test.Echo&version=1&method=echo&n=2 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  static const struct {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    int answers;  // status lines that come back in all
  } kCases[] = {
      {"a length and chunks", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
       400, 1},
      {"chunks and a length", "Transfer-Encoding: chunked\r\nContent-Length: 60\r\n", "0\r\n\r\n",
       400, 1},
      {"two lengths that differ", "Content-Length: 5\r\nContent-Length: 10\r\n", "abcde", 400, 1},
      {"two lengths that differ, the larger first",
       "Content-Length: 2000000\r\nContent-Length: 5\r\n", "abcde", 400, 1},
      {"gzip before chunks", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501, 1},
      {"identity", "Transfer-Encoding: identity\r\n", "", 501, 1},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
       501, 1},
      // Sound framings, for contrast: the request after the body is answered.
      {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "abcde", 200, 2},
      {"chunks", "Transfer-Encoding: CHUNKED\r\n", "5\r\nabcde\r\n0\r\n\r\n", 200, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.Send(head + c.headers + "\r\n" + c.body + smuggled);
    std::string received;
    EXPECT_TRUE(connection.ReadUntilClosed(static_cast<int>(Generous(2500)), &received));
    EXPECT_EQ(received.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << received.substr(0, 200);
    EXPECT_EQ(static_cast<int>(CountLines(received, "HTTP/1.1 ")), c.answers) << received;
    if (c.status != 200) {
      EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received;
      EXPECT_NE(received.find("\r\n\r\nkbx-host: "), std::string::npos) << received;
    }
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(log.find("\"method=echo&n=2\""), std::string::npos) << log;
}

// A Content-Length that is not a number is refused by the HTTP library
// itself, before serve sees the request, with a head of its own that it
// sends twice (docs/serve.md): what a client sees is a 400 (413 for a
// number beyond 64 bits), the connection closed, and nothing after the
// request answered.
TEST(KbxHostServeUnderAttack, AMalformedLengthEndsTheConnection) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  static const struct {
    const char* length;
    int status;
  } kCases[] = {
      {"+5", 400}, {"-1", 400}, {"0x5", 400}, {"5, 5", 400}, {"18446744073709551616", 413},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.Send(std::string("GET /webapi?api=Test.Echo&version=1&method=echo&n=1 HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\nContent-Length: ") +
                    c.length + "\r\n\r\nabcde" +
                    "GET /webapi?api=Test.Echo&version=1&method=echo&n=2 HTTP/1.1\r\n"
                    "Host: 127.0.0.1\r\n\r\n");
    std::string received;
    EXPECT_TRUE(connection.ReadUntilClosed(static_cast<int>(Generous(2500)), &received));
    EXPECT_EQ(received.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << received.substr(0, 200);
    EXPECT_EQ(received.find("success"), std::string::npos) << received;
    // The library's fault: its head goes out twice, then its own body.
    EXPECT_EQ(CountLines(received, "HTTP/1.1 " + std::to_string(c.status) + " "), 2u) << received;
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// One slow call per core (as many as the event-loop server had threads): fast calls
// beside them are answered at once, every slow call is answered, and no
// request is taken for one that never came.
TEST(KbxHostServe, AnswersFastCallsBesideSlowOnes) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  const int slow_calls = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  std::vector<std::string> slow_bodies(static_cast<std::size_t>(slow_calls));
  std::vector<std::thread> slow;
  for (int i = 0; i < slow_calls; ++i) {
    slow.emplace_back([&server, &slow_bodies, i] {
      const httplib::Result answer =
          server.Get("/webapi?api=Test.Echo&version=1&method=sleep&ms=1500");
      slow_bodies[static_cast<std::size_t>(i)] = answer ? answer->body : "no answer";
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long slowest_ms = 0;
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point asked = Clock::now();
    const httplib::Result answer = server.Get("/webapi?api=Test.Echo&version=1&method=nothing");
    slowest_ms = std::max(slowest_ms, MillisecondsSince(asked));
    failed += answer && answer->status == 200 ? 0 : 1;
  }
  for (std::thread& thread : slow) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest_ms, Generous(250));
  for (const std::string& body : slow_bodies) {
    EXPECT_EQ(body, "{\"success\":true,\"data\":{\"slept\":1500}}\n");
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(log.find("no request line"), std::string::npos) << log;
}

// Handlers run in a bounded number of workers: a call that finds them all
// busy waits for one at most a second, then gets 503 with Retry-After, and
// so does a fast call beside them; once they are free, calls are answered.
// The stop wakes the calls that wait.
TEST(KbxHostServeUnderAttack, RefusesCallsBeyondItsWorkersAfterTheStatedWait) {
  Server server({"--module", KBX_ECHO_MODULE}, {"--workers", "4"});
  ASSERT_NE(server.port(), 0);
  constexpr int kSlowCalls = 16;
  struct Outcome {
    int status = 0;
    std::string retry_after;
    long ms = 0;
  };
  std::vector<Outcome> outcomes(kSlowCalls);
  std::vector<std::thread> slow;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kSlowCalls; ++i) {
    slow.emplace_back([&server, &outcomes, start, i] {
      const httplib::Result answer =
          server.Get("/webapi?api=Test.Echo&version=1&method=sleep&ms=5000");
      Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
      outcome.ms = MillisecondsSince(start);
      if (!answer) return;
      outcome.status = answer->status;
      outcome.retry_after = answer->get_header_value("Retry-After");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point asked = Clock::now();
  const httplib::Result fast = server.Get("/webapi?api=Test.Echo&version=1&method=nothing");
  const long fast_ms = MillisecondsSince(asked);
  for (std::thread& thread : slow) thread.join();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 503);
  EXPECT_EQ(fast->get_header_value("Retry-After"), "1");
  EXPECT_GE(fast_ms, 900);
  EXPECT_LT(fast_ms, 1000 + Generous(1000));
  int answered = 0;
  int busy = 0;
  for (const Outcome& outcome : outcomes) {
    if (outcome.status == 200) ++answered;
    if (outcome.status == 503) {
      ++busy;
      EXPECT_EQ(outcome.retry_after, "1");
      EXPECT_GE(outcome.ms, 900);
    }
  }
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(busy, kSlowCalls - 4);
  const httplib::Result later = server.Get("/webapi?api=Test.Echo&version=1&method=nothing");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log, "\"GET /webapi?api=Test.Echo&version=1&method=sleep&ms=5000\" 503 "),
            static_cast<std::size_t>(kSlowCalls - 4))
      << log;

  // The stop, with calls running and calls waiting, is as quick as ever.
  Server stopped({"--module", KBX_ECHO_MODULE}, {"--workers", "2"});
  ASSERT_NE(stopped.port(), 0);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.emplace_back(
        [&stopped] { stopped.Get("/webapi?api=Test.Echo&version=1&method=sleep&ms=5000"); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point signalled = Clock::now();
  EXPECT_EQ(stopped.Stop(SIGTERM, &log), 0);
  EXPECT_LT(MillisecondsSince(signalled), Generous(1000));
  for (std::thread& thread : waiting) thread.join();
}

// Requests are answered for this server's own names alone, so that a web
// page cannot read them through a name of its own that resolves here.
TEST(KbxHostServeUnderAttack, AnswersOnlyForItsOwnHost) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  const std::string query = "/webapi?api=Test.Echo&version=1&method=echo&n=1";
  static const struct {
    const char* name;
    std::string target;
    std::string headers;
    int status;
  } kCases[] = {
      {"a foreign name", query, "Host: attacker.example:" + port + "\r\n", 403},
      {"a foreign name without port", query, "Host: attacker.example\r\n", 403},
      {"a name that begins with a loopback address", query, "Host: 127.0.0.1.attacker.example\r\n",
       403},
      {"another address", query, "Host: 192.0.2.1:" + port + "\r\n", 403},
      {"no Host", query, "", 400},
      {"two Host headers", query, "Host: 127.0.0.1\r\nHost: attacker.example\r\n", 400},
      {"localhost", query, "Host: localhost\r\n", 200},
      {"localhost in capitals with port", query, "Host: LOCALHOST:" + port + "\r\n", 200},
      {"127.0.0.1 with port", query, "Host: 127.0.0.1:" + port + "\r\n", 200},
      {"[::1] with port", query, "Host: [::1]:" + port + "\r\n", 200},
      {"an absolute-form target", "http://127.0.0.1:" + port + query, "Host: 127.0.0.1\r\n", 200},
      {"an absolute-form target of another server", "http://attacker.example" + query,
       "Host: 127.0.0.1\r\n", 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(version);
      const RawAnswer answer = Exchange(server.port(), "GET " + c.target + " " + version + "\r\n" +
                                                           c.headers + "Connection: close\r\n\r\n");
      EXPECT_EQ(answer.status, c.status) << answer.head;
      if (c.status == 200) {
        EXPECT_EQ(answer.body, "{\"success\":true,\"data\":{\"n\":1}}\n");
      } else {
        EXPECT_EQ(answer.body.find("success"), std::string::npos) << answer.body;
      }
    }
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// Returns an IPv4 address of this machine's own that is not a loopback one,
// or "" when it has none.
std::string OwnNonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string found;
  for (const ifaddrs* one = all; one != nullptr && found.empty(); one = one->ifa_next) {
    if (one->ifa_addr == nullptr || one->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(one->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(all);
  return found;
}

// On the wildcard address, Host may name the address that the request came
// to or the machine's host name; the wildcard itself is no name of it.
TEST(KbxHostServeUnderAttack, OnTheWildcardAddressAnswersForTheMachinesOwnNames) {
  Server server({"--module", KBX_ECHO_MODULE}, {}, "0.0.0.0:0");
  ASSERT_NE(server.port(), 0);
  char host_name[256] = {};
  ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
  EXPECT_NE(server.first_lines().find("0.0.0.0 is every address of this machine"),
            std::string::npos)
      << server.first_lines();
  EXPECT_NE(server.first_lines().find(std::string("the host name ") + host_name), std::string::npos)
      << server.first_lines();
  const std::string port = std::to_string(server.port());
  const std::string own = OwnNonLoopbackAddress();
  struct Case {
    std::string name;
    std::string to;  // the address connected to
    std::string host;
    int status;
  };
  std::vector<Case> cases = {
      {"the wildcard", "127.0.0.1", "0.0.0.0:" + port, 403},
      {"the wildcard without port", "127.0.0.1", "0.0.0.0", 403},
      {"the host name", "127.0.0.1", std::string(host_name) + ":" + port, 200},
      {"a foreign name", "127.0.0.1", "attacker.example:" + port, 403},
      {"localhost", "127.0.0.1", "localhost:" + port, 200},
  };
  if (!own.empty()) {
    cases.push_back({"the address connected to", own, own + ":" + port, 200});
    cases.push_back({"the address connected to, without port", own, own, 200});
    cases.push_back({"the host name, reached from outside", own, host_name, 200});
    cases.push_back({"an address not of this machine", own, "192.0.2.254:" + port, 403});
    cases.push_back({"a loopback name, reached from outside", own, "localhost", 200});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer answer = Exchange(server.port(),
                                      "GET /webapi?api=Test.Echo&version=1&method=echo&n=1 "
                                      "HTTP/1.1\r\nHost: " +
                                          c.host + "\r\nConnection: close\r\n\r\n",
                                      c.to);
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// The stop is bounded whatever the handlers and the clients do: a handler
// that has not returned has its answer dropped and logged, an answer that
// the client does not read is logged with what went out of it.
TEST(KbxHostServeUnderAttack, StopsWithinASecondWhateverTheHandlersDo) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  RawConnection sleeper(server.port());
  ASSERT_TRUE(sleeper.connected());
  sleeper.Send(
      "GET /webapi?api=Test.Echo&version=1&method=sleep&ms=3600000 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n\r\n");
  // Its kernel takes little, so that most of the answer stays unsent.
  RawConnection unread(server.port(), 4096);
  ASSERT_TRUE(unread.connected());
  unread.Send(
      "GET /webapi?api=Test.Echo&version=1&method=big&n=8000000 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n\r\n");
  // Stopped once the long answer has begun to go out.
  const Clock::time_point asked = Clock::now();
  while (!unread.HasAnswered() && MillisecondsSince(asked) < Generous(5000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Clock::time_point stop = Clock::now();
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log, static_cast<int>(Generous(2500))), 0) << log;
  EXPECT_LT(MillisecondsSince(stop), Generous(750));
  EXPECT_NE(
      log.find("method=sleep&ms=3600000\" - - (dropped: the handler had not returned when the "
               "server stopped)"),
      std::string::npos)
      << log;
  const std::string big_line = "method=big&n=8000000\" 200 ";
  const std::size_t big = log.find(big_line);
  ASSERT_NE(big, std::string::npos) << log;
  const unsigned long sent = std::stoul(log.substr(big + big_line.size()));
  EXPECT_LT(sent, 8000000u) << log;
  EXPECT_NE(log.find("(not all sent: 8000035 bytes in the answer)", big), std::string::npos) << log;
}

// Writes `text` to `path`. Returns false when it cannot.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Hosts files that the discovery stand-in cannot trust: each one gives
// list_server's code 600, never a success, an exception (104) or a hang,
// and the stand-in's one line on stderr that names the file and why.
TEST(KbxHostCall, RefusesHostileHostsFilesWith600) {
  ScratchDirectory scratch("kbx_host_test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  const std::string fifo = dir + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Larger than the limit, with a hole where a member's value would be:
  // refused for its size before a byte of it is read.
  const std::string oversize = dir + "/oversize.json";
  {
    std::ofstream out(oversize, std::ios::binary);
    out << "{\"big\":\"";
    out.seekp((64 << 20) + 16);
    out << "\"}";
  }
  const std::string unreadable = dir + "/unreadable.json";
  ASSERT_TRUE(WriteFile(unreadable, R"({"a":"10.0.0.1"})"));
  chmod(unreadable.c_str(), 0);
  static const struct {
    const char* name;
    const char* text;  // written to a file of the case's own; null: `path`
    const char* path;
    const char* why;  // what the stand-in's line says after "refused: "
  } kCases[] = {
      {"a FIFO", nullptr, "fifo.json", "not a regular file"},
      {"a character device that never ends", nullptr, "/dev/zero", "not a regular file"},
      {"a directory", nullptr, ".", "not a regular file"},
      {"larger than the limit", nullptr, "oversize.json", "larger than 64 MiB"},
      {"no permission", nullptr, "unreadable.json", "cannot be opened: Permission denied"},
      {"cannot be opened", nullptr, "unreadable.json/x", "cannot be opened: Not a directory"},
      {"not JSON", "hosts", nullptr, "not JSON as a hosts file must be: "},
      {"nested deeper than the format", nullptr, nullptr, ""},
      {"a value nested in a member", R"({"a":["10.0.0.1"]})", nullptr, ""},
      {"a key twice", R"({"a":"10.0.0.1","a":"10.0.0.2"})", nullptr,
       "not JSON as a hosts file must be: "},
      {"a comment between a key and its colon", "{\"a\" /* IP */ : \"10.0.0.1\"}", nullptr,
       "not JSON as a hosts file must be: "},
      {"a key twice, apart", R"({"a":"10.0.0.1","b":"10.0.0.2","a":"10.0.0.3"})", nullptr,
       "not JSON as a hosts file must be: "},
      {"a NUL inside a key", R"({"a\u0000b":"10.0.0.1","a":"10.0.0.2"})", nullptr,
       "a NUL (\\u0000) in a key or an IP address"},
      {"a NUL inside an IP", R"({"a":"10.0.0.1\u0000junk"})", nullptr,
       "a NUL (\\u0000) in a key or an IP address"},
      {"data after the object", R"({"a":"10.0.0.1"} {"b":"10.0.0.2"})", nullptr,
       "not JSON as a hosts file must be: "},
      {"not an object", R"(["10.0.0.1"])", nullptr, "not one JSON object"},
      {"an IP that is no text", R"({"a":10})", nullptr, "the member \"a\" is not a text"},
      {"an IP that is a lax number", R"({"b":"10.0.0.1","a":01})", nullptr,
       "the member \"a\" is not a text"},
      {"a trailing comma after an empty key", R"({"":"10.0.0.1",})", nullptr, "a trailing comma"},
      {"a key that would break the line", "{\"a\\nb\\u001b\":1}", nullptr,
       "the member \"a\\x0ab\\x1b\" is not a text\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::strcmp(c.name, "no permission") == 0 && geteuid() == 0) {
      std::printf("skipped \"%s\": the superuser reads any file\n", c.name);
      continue;
    }
    std::string path = c.path == nullptr  ? dir + "/case.json"
                       : c.path[0] == '/' ? c.path
                                          : dir + "/" + c.path;
    if (c.path == nullptr) {
      const std::string text = c.text != nullptr ? c.text : std::string(100000, '[');
      ASSERT_TRUE(WriteFile(path, text));
    }
    const Clock::time_point start = Clock::now();
    const HostRun run = RunHost({"--hosts", path, "call", "QARO.KBX.Client", "1", "list_server"});
    EXPECT_EQ(run.out, "{\"success\":false,\"error\":{\"code\":600}}\n") << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(MillisecondsSince(start), kTimeoutMs);
    EXPECT_TRUE(IsOneLine(run.err)) << run.err;
    EXPECT_EQ(run.err.rfind("libQAROFHost: hosts file " + path + " refused: " + c.why, 0), 0u)
        << run.err;
  }
}

// Hosts files that the discovery stand-in takes: the hosts come in the order
// of their keys' bytes, a key that is a prefix of another first, whatever
// their order in the file; comments, a byte order mark and texts are taken
// as the language of a hosts file has them (devhost/fhost/hosts_parse.h).
TEST(KbxHostCall, ListsTheHostsOfAHostsFileInKeyOrder) {
  ScratchDirectory scratch("kbx_host_test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/hosts.json";
  static const struct {
    const char* name;
    const char* text;
    const char* ips;  // of the listed servers, in order
  } kCases[] = {
      {"keys that share a prefix",
       R"({"ab":"10.0.0.3","\u00e9":"10.0.0.5","a b":"10.0.0.2","b":"10.0.0.4","a":"10.0.0.1"})",
       "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5"},
      {"comments, a byte order mark and CRLF",
       "\xEF\xBB\xBF/* hosts */\r\n{\"b\":\"10.0.0.2\", // two\r\n\"a\":\"10.0.0.1\"} // end",
       "10.0.0.1,10.0.0.2"},
      {"a carriage return ends a // comment", "{\"b\":\"10.0.0.2\" // two\r,\"a\":\"10.0.0.1\"}",
       "10.0.0.1,10.0.0.2"},
      {"a raw tab in a key", "{\"a\tb\":\"10.0.0.2\",\"a\":\"10.0.0.1\"}", "10.0.0.1,10.0.0.2"},
      {"escapes", R"({"a\"\\\/\b\f\n\r\t\ud83d\ude00":"10.0.0.2","a":"10\u002e0.0.1"})",
       "10.0.0.1,10.0.0.2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path, c.text));
    const HostRun run = RunHost({"--hosts", path, "call", "QARO.KBX.Client", "1", "list_server"});
    EXPECT_EQ(run.status, 0) << run.err;
    const Json::Value answer = Parse(run.out);
    std::string ips;
    for (const Json::Value& server : answer["data"]["servers"]) {
      ips += (ips.empty() ? "" : ",") + server["ip"].asString();
    }
    EXPECT_EQ(ips, c.ips) << run.out;
  }
}

// The stand-in keeps what it read until the file changes; a changed file
// is read again on the next call, also when it keeps its size.
TEST(KbxHostServe, ReadsAChangedHostsFileAgain) {
  ScratchDirectory scratch("kbx_host_test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string hosts = scratch.path() + "/hosts.json";
  ASSERT_TRUE(WriteFile(hosts, "// hand-edited\n{\"a\":\"10.0.0.1\"}\n"));
  Server server({"--hosts", hosts});
  ASSERT_NE(server.port(), 0);
  const std::string target = "/webapi?api=QARO.KBX.Client&version=1&method=list_server";
  httplib::Result answer = server.Get(target);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Parse(answer->body)["data"]["servers"][0]["ip"], "10.0.0.1") << answer->body;
  ASSERT_TRUE(WriteFile(hosts, "// hand-edited\n{\"a\":\"10.0.0.2\"}\n"));
  answer = server.Get(target);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Parse(answer->body)["data"]["servers"][0]["ip"], "10.0.0.2") << answer->body;
  // Rewritten in place again and again, in two writes each time: no call
  // answers from a file read half-written.
  std::string contents[2];
  for (int version = 0; version < 2; ++version) {
    contents[version] = "{";
    for (int i = 0; i < 2000; ++i) {
      contents[version] += (i > 0 ? ",\"h" : "\"h") + std::to_string(i) + "\":\"10.0." +
                           std::to_string(version) + ".1\"";
    }
    contents[version] += "}\n";
  }
  std::atomic<bool> rewriting{true};
  std::thread rewriter([&] {
    for (int round = 0; rewriting; ++round) {
      const std::string& text = contents[round % 2];
      const int fd = open(hosts.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) continue;
      const std::size_t half = text.size() / 2;
      EXPECT_EQ(write(fd, text.data(), half), static_cast<ssize_t>(half));
      EXPECT_EQ(write(fd, text.data() + half, text.size() - half),
                static_cast<ssize_t>(text.size() - half));
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int failed = 0;
  const Clock::time_point start = Clock::now();
  while (MillisecondsSince(start) < 1000) {
    answer = server.Get(target + "&limit=1");
    failed += answer && answer->body.rfind("{\"success\":true", 0) == 0 ? 0 : 1;
  }
  rewriting = false;
  rewriter.join();
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(WriteFile(hosts, "{\"a\":\"10.0.0.2\",}"));
  answer = server.Get(target);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"success\":false,\"error\":{\"code\":600}}\n");
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// Queries that the HTTP library cannot split into its records (a few
// hundred pieces exhaust a connection's memory) get a 414 and a line with
// the client's address, and leak nothing: a long run of them leaves the
// server's memory where it was.
TEST(KbxHostServeUnderAttack, RefusesQueriesOfTooManyPiecesAndLeaksNothing) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  std::string pieces = "/webapi?api=Test.Echo&version=1&method=echo";
  for (int i = 0; i < 459; ++i) pieces += "&p" + std::to_string(i) + "=1";
  const std::string ampersands = "/webapi?" + std::string(501, '&');
  const std::string long_query = "/webapi?api=Test.Echo" + std::string(30000, '&');
  for (const std::string& target : {pieces, ampersands, long_query}) {
    SCOPED_TRACE(target.substr(0, 60));
    const RawAnswer answer =
        Exchange(server.port(),
                 "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, 414) << answer.head;
    EXPECT_EQ(answer.body, "kbx-host: the query has more than 256 parameters\n");
  }
  // A query within the bound is answered as before.
  std::string within = "/webapi?api=Test.Echo&version=1&method=echo&n=3";
  for (int i = 0; i < 252; ++i) within += "&";
  const RawAnswer answer = Exchange(
      server.port(), "GET " + within + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.status, 200) << answer.head;
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log, "kbx-host: 127.0.0.1:"), 4u) << log.substr(0, 2000);
  EXPECT_EQ(CountLines(log, "\" 414 49\n"), 3u) << log.substr(0, 2000);
  EXPECT_EQ(log.find("kbx-host: http: "), std::string::npos) << log.substr(0, 2000);

  // A long run of them, without the log (thousands of 2 kB lines that
  // nobody reads here).
  Server quiet({"--module", KBX_ECHO_MODULE}, {"--quiet"});
  ASSERT_NE(quiet.port(), 0);
  const std::string request =
      "GET " + long_query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 200; ++i) Exchange(quiet.port(), request);
  const long before = ResidentKilobytes(quiet.pid());
  int refused = 0;
  for (int i = 0; i < 2000; ++i) refused += Exchange(quiet.port(), request).status == 414 ? 1 : 0;
  const long after = ResidentKilobytes(quiet.pid());
  EXPECT_EQ(refused, 2000);
  // 30 kB a request that stayed would be 60 MB. The threads of the
  // connections, more of them at once on a busy machine, take malloc arenas
  // of their own, each keeping up to 128 KiB that it freed: some MB that
  // are not the requests'. (Under the sanitizers, the leak check at the exit
  // sees a request that stayed.)
  if (kMemoryIsTheProgramsOwn) {
    EXPECT_LT(after - before, 24 * 1024) << before << " kB before, " << after << " kB after";
  }
  EXPECT_EQ(quiet.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(log.find("kbx-host: http: "), std::string::npos) << log.substr(0, 2000);
}

// What the refusals say and answer: the client's bytes are quoted escaped,
// a declared length is read as a number, and a Host line folded over two
// lines is refused as such.
TEST(KbxHostServe, RefusalsSayWhatCameEscaped) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  const std::string echo = "/webapi?api=Test.Echo&version=1&method=echo&n=1";
  static const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } kCases[] = {
      {"a length with leading zeros",
       "GET " + echo +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0000000000000005\r\n"
           "Connection: close\r\n\r\nhello",
       200, "{\"success\":true,\"data\":{\"n\":1}}\n"},
      {"a length of zeros",
       "GET " + echo +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
           "00000000000000000000\r\nConnection: close\r\n\r\n",
       200, "{\"success\":true,\"data\":{\"n\":1}}\n"},
      {"a long length",
       "GET " + echo +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
           "0001048577\r\nConnection: close\r\n\r\n",
       413, "kbx-host: the request body is larger than 1048576 bytes: serve answers GET\n"},
      {"a folded Host line",
       "GET " + echo + " HTTP/1.1\r\nHost:\r\n 127.0.0.1\r\nConnection: close\r\n\r\n", 400,
       "kbx-host: the request has no Host header (a header line folded over several lines "
       "is not taken)\n"},
      {"no Host", "GET " + echo + " HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
       "kbx-host: the request has no Host header\n"},
      {"a method with an escape",
       "G\x1b[2JT " + echo +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Connection: close\r\n\r\n",
       405, "kbx-host: method G\\x1b[2JT not allowed: use GET\n"},
      {"a path with an escape",
       "GET /x\x1b[2J\xff HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Connection: close\r\n\r\n",
       404, "kbx-host: no such path: /x\\x1b[2J\\xff (try /webapi)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RawAnswer answer = Exchange(server.port(), c.request);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(answer.body, c.body);
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// Each stop signal runs the stop sequence, also when it comes while the
// program starts (as soon as it can take signals), and the line of a
// request just answered is written before the end.
TEST(KbxHostServe, EveryStopSignalRunsTheStop) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(signal_number);
    {
      Child child({"--module", KBX_ECHO_MODULE, "serve", "--listen", "127.0.0.1:0"});
      ASSERT_TRUE(child.started());
      // At start-up: once the signal waits instead of ending the program.
      const unsigned long bit = 1ul << (signal_number - 1);
      const Clock::time_point started = Clock::now();
      while (MillisecondsSince(started) < Generous(10000)) {
        const std::string blocked = StatusField(child.pid(), "SigBlk");
        if (!blocked.empty() && (std::stoul(blocked, nullptr, 16) & bit) != 0) break;
      }
      kill(child.pid(), signal_number);
      EXPECT_EQ(child.Finish(), 0) << child.err();
      EXPECT_EQ(CountLines(child.err(),
                           "kbx-host: stopping on signal " + std::to_string(signal_number) + "\n"),
                1u)
          << child.err();
    }
    Server server({"--module", KBX_ECHO_MODULE});
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(server.Get("/webapi?api=Test.Echo&version=1&method=echo&n=7"));
    std::string log;
    EXPECT_EQ(server.Stop(signal_number, &log), 0) << log;
    EXPECT_NE(log.find("\"GET /webapi?api=Test.Echo&version=1&method=echo&n=7\" 200 "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("kbx-host: stopping on signal " + std::to_string(signal_number)),
              std::string::npos)
        << log;
  }
}

// A client that reads a large answer and resets the connection: the log
// says at least the bytes that the client read (what the kernel took, up
// to its buffers), never fewer.
TEST(KbxHostServeUnderAttack, LogsTheBytesThatTheKernelTook) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  constexpr std::size_t kAnswer = 20000035;
  for (const std::size_t read : {100000u, 1000000u, 3000000u, 5000000u, 7000000u, 9000000u}) {
    SCOPED_TRACE(read);
    const std::string target =
        "/webapi?api=Test.Echo&version=1&method=big&n=20000000&read=" + std::to_string(read);
    std::size_t received = 0;
    {
      RawConnection connection(server.port());
      ASSERT_TRUE(connection.connected());
      connection.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string head;
      ASSERT_TRUE(connection.ReadSome(read, Generous(10000), &received));
      connection.Reset();
    }
    std::string line;
    while (server.ReadErrorLine(&line) && line.find(target) == std::string::npos) {
    }
    const std::string status = "\" 200 ";
    ASSERT_NE(line.find(status), std::string::npos) << line;
    const std::size_t logged = std::stoul(line.substr(line.find(status) + status.size()));
    EXPECT_GE(logged + 200, received) << line;  // the head is not the body's
    EXPECT_LT(logged, kAnswer) << line;
    EXPECT_NE(line.find("(not all sent: 20000035 bytes in the answer)"), std::string::npos) << line;
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// Clients that read a large answer slowly hold it no longer than its
// deadline (its size at 1 MB/s, at least 4 s; 16 s here): then their
// connections are closed, logged with what went out, and the memory goes
// back.
TEST(KbxHostServeUnderAttack, ASlowReaderHoldsAnAnswerUntilItsDeadlineOnly) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  // Larger than what the sockets' buffers take (several MB on loopback),
  // so that the server holds the rest.
  const std::string target = "/webapi?api=Test.Echo&version=1&method=big&n=16000000";
  constexpr std::size_t kAnswer = 16000035;
  constexpr long kDeadlineMs = 17000;
  ASSERT_TRUE(server.Get(target));  // the arenas that the calls use exist now
  const long before = ResidentKilobytes(server.pid());
  constexpr int kReaders = 2;
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server.port(), 65536));
    ASSERT_TRUE(readers.back()->connected());
    readers.back()->Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // 32 KiB every 100 ms each, about 320 kB/s, until the deadline has passed;
  // then what the kernel holds is read at once.
  std::vector<std::size_t> received(kReaders, 0);
  std::vector<bool> closed(kReaders, false);
  const Clock::time_point start = Clock::now();
  while (MillisecondsSince(start) < kDeadlineMs + Generous(2000)) {
    for (int i = 0; i < kReaders; ++i) {
      if (!closed[i]) closed[i] = readers[i]->ReadUpTo(32768, &received[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < kReaders; ++i) {
    if (!closed[i]) closed[i] = readers[i]->ReadUpTo(kAnswer, &received[i]);
    std::string rest;
    if (!closed[i]) {
      closed[i] = readers[i]->ReadUntilClosed(static_cast<int>(Generous(5000)), &rest);
    }
    received[i] += rest.size();
    EXPECT_TRUE(closed[i]) << i;
    EXPECT_LT(received[i], kAnswer) << i;
  }
  // The memory of the answers goes back once their connections are closed.
  long after = ResidentKilobytes(server.pid());
  const Clock::time_point closed_at = Clock::now();
  while (kMemoryIsTheProgramsOwn && after - before > 4 * 1024 &&
         MillisecondsSince(closed_at) < Generous(5000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentKilobytes(server.pid());
  }
  if (kMemoryIsTheProgramsOwn) {
    EXPECT_LE(after - before, 4 * 1024) << before << " kB before, " << after << " kB after";
  }
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log,
                       "(not all sent: 16000035 bytes in the answer; the client did not "
                       "take it within 17 s)"),
            static_cast<std::size_t>(kReaders))
      << log;
}

// A reader that has not taken its answer by the deadline has its
// connection reset: what the sockets still held for it is thrown away at
// once, instead of going out at the reader's pace after the server closed.
TEST(KbxHostServeUnderAttack, ResetsAReaderThatMissedItsDeadline) {
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  RawConnection reader(server.port(), 65536);
  ASSERT_TRUE(reader.connected());
  // 3 MB: 4 s to take it, the least an answer gets.
  reader.Send(
      "GET /webapi?api=Test.Echo&version=1&method=big&n=3000000 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n\r\n");
  std::size_t received = 0;
  reader.ReadSome(1, Generous(2000), &received);
  // Nothing more is read until well past the deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000 + Generous(1000)));
  EXPECT_EQ(reader.ReadToEnd(Generous(2000), &received), ECONNRESET);
  EXPECT_LT(received, 3000000u);
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log, "; the client did not take it within 4 s)"), 1u) << log;
}

// Returns a loopback port that was free a moment ago, or 0.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Started with stdin, stdout and stderr closed, serve keeps them open on
// /dev/null, so that none of its own descriptors takes their numbers (and
// the log never writes into one of them), and serves as usual.
TEST(KbxHostServe, StartedWithoutStandardDescriptorsKeepsThemOnDevNull) {
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> words = {KBX_HOST, "--module", KBX_ECHO_MODULE,
                                    "serve",  "--listen", listen};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, KBX_HOST, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  RawAnswer answer;
  const Clock::time_point start = Clock::now();
  while (answer.status == 0 && MillisecondsSince(start) < Generous(5000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = Exchange(port,
                      "GET /webapi?api=Test.Echo&version=1&method=echo&n=1 HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"success\":true,\"data\":{\"n\":1}}\n");
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(std::filesystem::read_symlink(path, error).string(), "/dev/null") << fd;
  }
  kill(pid, SIGTERM);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Sets an environment variable (unsets it, for null) for the children
// started while it lives, then puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// serve starts itself again, in the same process, with a larger malloc
// thread cache (a tunable that glibc reads only at start; it shows in the
// environment the running program was started with), unless the user
// sized the cache or preloads a library; the modules see the user's
// GLIBC_TUNABLES as given, and nothing of serve's own.
TEST(KbxHostServe, StartsAgainWithALargerThreadCacheKeepingTheUsersEnvironment) {
  struct Case {
    const char* tunables;  // the user's GLIBC_TUNABLES; null: unset
    const char* preload;   // the user's LD_PRELOAD; null: unset
    bool started_again;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"glibc.malloc.perturb=0", nullptr, true},
      {"", nullptr, true},
      {"glibc.malloc.tcache_count=7", nullptr, false},
      {nullptr, KBX_ECHO_MODULE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tunables != nullptr ? c.tunables : "(unset)") + " " +
                 (c.preload != nullptr ? c.preload : "(unset)"));
    // The sanitizers' runtimes refuse to be preceded by a preloaded library.
    if (c.preload != nullptr && !kMemoryIsTheProgramsOwn) continue;
    const ScopedVariable tunables("GLIBC_TUNABLES", c.tunables);
    const ScopedVariable preload("LD_PRELOAD", c.preload);
    Server server({"--module", KBX_ECHO_MODULE});
    ASSERT_NE(server.port(), 0);
    const std::string started_with =
        FileBytes("/proc/" + std::to_string(server.pid()) + "/environ");
    EXPECT_EQ(started_with.find("glibc.malloc.tcache_count=128") != std::string::npos,
              c.started_again);
    for (const char* name : {"GLIBC_TUNABLES", "KBX_HOST_USERS_GLIBC_TUNABLES"}) {
      const httplib::Result seen =
          server.Get(std::string("/webapi?api=Test.Echo&version=1&method=variable&name=") + name);
      ASSERT_TRUE(seen) << name;
      const char* wanted = std::strcmp(name, "GLIBC_TUNABLES") == 0 ? c.tunables : nullptr;
      EXPECT_EQ(seen->body, std::string("{\"success\":true,\"data\":") +
                                (wanted != nullptr ? "\"" + std::string(wanted) + "\"" : "null") +
                                "}\n")
          << name;
    }
    std::string log;
    EXPECT_EQ(server.Stop(SIGTERM, &log), 0) << log;
  }
}

// The memory that calls use in small blocks goes back to the system once
// they are done, whatever the size of their answers: each connection's
// thread has a malloc arena of its own, which would otherwise keep the
// peak of its calls.
TEST(KbxHostServeUnderAttack, GivesTheMemoryOfABurstOfCallsBack) {
  if (!kMemoryIsTheProgramsOwn) GTEST_SKIP() << "the sanitizers hold freed memory back";
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  // Some 30 MB of records each, and an answer of a few bytes.
  const std::string target = "/webapi?api=Test.Echo&version=1&method=churn&n=150000";
  ASSERT_TRUE(server.Get(target));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = ResidentKilobytes(server.pid());
  constexpr int kCalls = 16;
  std::vector<std::thread> calls;
  std::atomic<int> answered{0};
  // Calls ended, answered or not: a server that dies ends them all.
  std::atomic<int> ended{0};
  long peak = 0;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&server, &target, &answered, &ended] {
      const httplib::Result answer = server.Get(target);
      if (answer && answer->body == "{\"success\":true,\"data\":{\"churned\":150000}}\n") {
        ++answered;
      }
      ++ended;
    });
  }
  while (ended < kCalls && peak < 1L << 30) {
    peak = std::max(peak, ResidentKilobytes(server.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& call : calls) call.join();
  EXPECT_EQ(answered, kCalls);
  // Within a tenth of the idle figure and one call's records (about 30 MB).
  const long bound = before + before / 10 + 40 * 1024;
  long after = ResidentKilobytes(server.pid());
  const Clock::time_point done = Clock::now();
  while (after > bound && MillisecondsSince(done) < Generous(5000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentKilobytes(server.pid());
  }
  EXPECT_LE(after, bound) << before << " kB before, " << peak << " kB at the peak, " << after
                          << " kB after";
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// Out of descriptors: the server bounds its connections to what it can
// open, does not spin on accepting, keeps the library's lines few, and
// serves a normal client once descriptors are free.
TEST(KbxHostServeUnderAttack, OutOfDescriptorsDoesNotSpin) {
  rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  auto server = std::make_unique<Server>(std::vector<std::string>{"--module", KBX_ECHO_MODULE});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_NE(server->port(), 0);
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawConnection>(server->port()));
  const long cpu_before = CpuMilliseconds(server->pid());
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const long cpu = CpuMilliseconds(server->pid()) - cpu_before;
  const long wall = MillisecondsSince(start);
  // A spinning accept takes a whole core.
  EXPECT_LT(cpu, wall / 2) << cpu << " ms of CPU in " << wall << " ms";
  const Clock::time_point asked = Clock::now();
  httplib::Client client("127.0.0.1", server->port());
  client.set_connection_timeout(Generous(5000) / 1000, 0);
  client.set_read_timeout(Generous(5000) / 1000, 0);
  const httplib::Result answer = client.Get("/webapi?api=Test.Echo&version=1&method=echo&n=1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(MillisecondsSince(asked), Generous(1000));
  flood.clear();
  std::string log;
  EXPECT_EQ(server->Stop(SIGTERM, &log), 0);
  EXPECT_LT(CountLines(log, "\n"), 400u) << log.substr(0, 4000);
  EXPECT_NE(log.find("refused a connection from 127.0.0.1:"), std::string::npos)
      << log.substr(0, 4000);
}

// A slow call's thread gets a lower priority than the server's own, never
// a higher one: the nice value goes up from the thread's.
TEST(KbxHostServe, ASlowCallOnlyEverGetsLessCpuPriority) {
  std::unique_ptr<Server> server;
  std::thread starter([&server] {
    // A thread of its own, so that the test's threads keep their priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 15);
    server = std::make_unique<Server>(std::vector<std::string>{"--module", KBX_ECHO_MODULE});
  });
  starter.join();
  ASSERT_NE(server->port(), 0);
  std::thread call(
      [&server] { server->Get("/webapi?api=Test.Echo&version=1&method=sleep&ms=1500"); });
  int lowest = 40;
  int highest = -40;
  const Clock::time_point start = Clock::now();
  while (highest < 19 && MillisecondsSince(start) < 1400) {
    const std::string tasks = "/proc/" + std::to_string(server->pid()) + "/task/";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      const std::string text = FileBytes(task.path() / "stat");
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 19 && fields >> field; ++i) {
        if (i == 19) {
          lowest = std::min(lowest, std::stoi(field));
          highest = std::max(highest, std::stoi(field));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  call.join();
  EXPECT_GE(lowest, 15);
  EXPECT_EQ(highest, 19);
  std::string log;
  EXPECT_EQ(server->Stop(SIGTERM, &log), 0);
}

// The address space of large answers goes back with them: large blocks are
// mapped on their own and unmapped when freed, so that under an
// address-space limit (ulimit -v) what a large answer took is there again
// for the next connection's thread and its calls.
TEST(KbxHostServeUnderAttack, GivesTheAddressSpaceOfLargeAnswersBack) {
  if (!kMemoryIsTheProgramsOwn) GTEST_SKIP() << "the sanitizers map memory of their own";
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(server.Get("/webapi?api=Test.Echo&version=1&method=big&n=1000000"));
  const long before = StatusKilobytes(server.pid(), "VmSize");
  for (const char* n : {"90000000", "110000000", "130000000"}) {
    SCOPED_TRACE(n);
    const httplib::Result big =
        server.Get(std::string("/webapi?api=Test.Echo&version=1&method=big&n=") + n);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
  }
  // An allocator that kept it for its own reuse held 1.1 GB more here. What
  // may come on top is the address space of new malloc arenas, 64 MB each,
  // for connection threads that started before the previous one ended (73
  // MB more on two busy CPUs).
  const long bound = before + 320 * 1024;
  long after = StatusKilobytes(server.pid(), "VmSize");
  const Clock::time_point done = Clock::now();
  while (after > bound && MillisecondsSince(done) < Generous(5000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = StatusKilobytes(server.pid(), "VmSize");
  }
  EXPECT_LE(after, bound) << before << " kB before, " << after << " kB after";
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
}

// Out of memory outside the handler (writing a long answer's text): that
// request is answered 500 with a line in the log, and the server goes on.
// The sanitizers end the program on a failed allocation, so the test runs
// on the plain build alone.
TEST(KbxHostServeUnderAttack, OutOfMemoryEndsTheRequestAlone) {
  if (!kMemoryIsTheProgramsOwn) GTEST_SKIP() << "the sanitizers end the program when out of memory";
  Server server({"--module", KBX_ECHO_MODULE});
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(server.Get("/webapi?api=Test.Echo&version=1&method=big&n=1000000"));
  // 400 MB beyond what the server has mapped. Where an answer of N bytes
  // runs out depends on what else is mapped: in the handler (its string and
  // value, 2N; the module answers that with an error of its own) or after
  // it, writing the answer's text beside its value (about 3N). Of these
  // sizes some run out after the handler; every request is answered, and
  // the server goes on.
  const long mapped = StatusKilobytes(server.pid(), "VmSize");
  const rlimit address_space = {static_cast<rlim_t>(mapped + 400 * 1024) * 1024,
                                static_cast<rlim_t>(mapped + 400 * 1024) * 1024};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &address_space, nullptr), 0);
  int out_of_memory = 0;
  for (const char* n : {"90000000", "100000000", "110000000", "120000000", "130000000"}) {
    SCOPED_TRACE(n);
    const httplib::Result big =
        server.Get(std::string("/webapi?api=Test.Echo&version=1&method=big&n=") + n);
    ASSERT_TRUE(big);
    if (big->status == 500) {
      EXPECT_EQ(big->body, "kbx-host: out of memory for this request\n");
      ++out_of_memory;
    }
    const httplib::Result small = server.Get("/webapi?api=Test.Echo&version=1&method=echo&n=1");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "{\"success\":true,\"data\":{\"n\":1}}\n");
  }
  EXPECT_GE(out_of_memory, 1);
  std::string log;
  EXPECT_EQ(server.Stop(SIGTERM, &log), 0);
  EXPECT_EQ(CountLines(log, " out of memory for the request: answered 500\n"),
            static_cast<std::size_t>(out_of_memory))
      << log;
  EXPECT_EQ(CountLines(log, "\" 500 41 (out of memory)\n"), static_cast<std::size_t>(out_of_memory))
      << log;
}

}  // namespace
