// call_floor: the floor process of `kbx-host call QARO.KBX.Client 1
// list_server`, for measuring the development host end to end against it
// (bench/call_vs_floor.py). With the discovery stand-in's hosts file in
// QARO_FHOST_FILE:
//
//   call_floor [sort_by=name|ip] [sort_direction=desc] [offset=N] [limit=N]
//
// prints the same answer line as kbx-host call with the same parameters (a
// success; any failure exits 1 without a line).
//
//   call_floor make-hosts N FILE
//
// writes the hosts file of N hosts that the benchmarks measure with.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/call_floor.h"
#include "bench/hosts_file.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make-hosts") {
    return bench::WriteHostsFile(argv[3], std::strtoul(argv[2], nullptr, 10)) ? 0 : 1;
  }
  bench::FloorQuery query;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string::size_type equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    if (name == "sort_by" && (value == "name" || value == "ip")) {
      query.sort_by = value;
    } else if (name == "sort_direction") {
      query.decreasing = value == "desc";
    } else if (name == "offset") {
      query.offset = std::atoi(value.c_str());
    } else if (name == "limit") {
      query.limit = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "call_floor: cannot take %s\n", arg.c_str());
      return 2;
    }
  }
  const Json::Value data = bench::FloorCall(query);
  if (data.isNull()) return 1;
  bench::WriteSuccessLine(data, std::cout);
  return std::cout.flush() ? 0 : 1;
}
