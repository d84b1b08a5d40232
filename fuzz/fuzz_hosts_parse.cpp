// The discovery stand-in's parse of a hosts file, held against JsonCpp's
// strict reader as an independent judge. The hosts are in key order without
// a key twice or a NUL, a refusal leaves them untouched and gives one line
// of printable text; a text taken is one that the reader takes too, with the
// same members; and a text without comments that the reader takes as an
// object of texts without a NUL is taken, with the same hosts, unless it
// breaks one of the two rules that the reader does not check (a trailing
// comma after an empty key, a broken surrogate pair).
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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

bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

// The reader's judgement: true with the members of an object of texts
// without NUL in `hosts` (in its key order), false for anything else.
bool ReaderTakes(const std::string& text, Hosts* hosts) {
  if (text.find('\0') != std::string::npos) return false;  // the reader's end of text
  static Json::CharReader* const reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["allowTrailingCommas"] = false;
    builder["strictRoot"] = true;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    builder["stackLimit"] = 2;
    return builder.newCharReader();
  }();
  Json::Value root;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return false;
  } catch (const Json::Exception&) {
    return false;
  }
  if (!root.isObject()) return false;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->isString()) return false;
    hosts->emplace_back(it.name(), it->asString());
  }
  return WithoutNul(*hosts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Hosts hosts = {{"kept", "on refusal"}};
  std::string why;
  const int code = dev_fhost::ParseHosts(text, &hosts, &why);
  Check(code == 0 || code == QLIBC_ERR_FHOST_FORMAT, "ParseHosts's code");
  if (code == 0) {
    Check(InKeyOrderOnce(hosts), "the hosts are not in key order, each key once");
    Check(WithoutNul(hosts), "a NUL in a key or an IP");
  } else {
    Check(IsPrintableLine(why), "the reason is not one line of printable text");
    Check(hosts == Hosts({{"kept", "on refusal"}}), "the hosts changed on refusal");
  }
  Hosts judged;
  const bool reader_takes = ReaderTakes(text, &judged);
  if (code == 0) {
    Check(reader_takes, "a text taken that the reader refuses");
    Check(judged == hosts, "the hosts differ from the reader's");
  } else if (reader_takes && text.find('/') == std::string::npos) {
    Check(StartsWith(why, "a trailing comma") || StartsWith(why, "a broken surrogate pair"),
          "a text refused that the reader takes, for a rule that it checks");
  }
  return 0;
}
