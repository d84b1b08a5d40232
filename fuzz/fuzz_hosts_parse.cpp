// The discovery stand-in's parse of a hosts file: both of its parsers on the
// same bytes. What the fast parser takes, the strict reader takes with the
// same hosts; the strict reader's hosts are in key order without a key
// twice or a NUL, and its reason is one line of printable text; ParseHosts
// answers as the strict reader does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "devhost/fhost/hosts_parse.h"
#include "devhost/qlibc/dev_qlibc.h"
#include "fuzz/fuzz_support.h"

namespace {

using dev_fhost::Hosts;
using kbx_fuzz::Check;

bool InKeyOrderOnce(const Hosts& hosts) {
  return std::adjacent_find(hosts.begin(), hosts.end(),
                            [](const Hosts::value_type& a, const Hosts::value_type& b) {
                              return !(a.first < b.first);
                            }) == hosts.end();
}

bool WithoutNul(const Hosts& hosts) {
  return std::none_of(hosts.begin(), hosts.end(), [](const Hosts::value_type& host) {
    return host.first.find('\0') != std::string::npos ||
           host.second.find('\0') != std::string::npos;
  });
}

bool IsPrintableLine(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Hosts fast;
  const bool taken_fast = dev_fhost::ParseWellFormedHosts(text, &fast);
  Hosts strict;
  std::string why;
  const int code = dev_fhost::ParseHostsStrictly(text, &strict, &why);
  Check(code == 0 || code == QLIBC_ERR_FHOST_FORMAT, "the strict reader's code");
  if (taken_fast) {
    Check(code == 0, "the fast parser took a text that the strict reader refuses");
    Check(fast == strict, "the two parsers' hosts differ");
  }
  if (code == 0) {
    Check(InKeyOrderOnce(strict), "the hosts are not in key order, each key once");
    Check(WithoutNul(strict), "a NUL in a key or an IP");
  } else {
    Check(IsPrintableLine(why), "the reason is not one line of printable text");
    Check(strict.empty(), "the strict reader's hosts on refusal");
  }
  Hosts either;
  std::string either_why;
  Check(dev_fhost::ParseHosts(text, &either, &either_why) == code, "ParseHosts's code");
  Check(code == 0 ? either == strict : either_why == why && either.empty(),
        "ParseHosts's hosts or reason");
  return 0;
}
