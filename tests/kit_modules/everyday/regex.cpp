// std::regex: a match with groups, a search and a replacement.
#include <regex>

#include "row.h"

namespace {

// Finds a dotted address inside a longer text, then rewrites it keeping only its first number, and
// answers with the masked text.
void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  const std::regex address(R"((\d+)\.(\d+)\.(\d+)\.(\d+))");
  std::smatch groups;
  const std::string text = "host 192.168.1.20 up";
  // Index 0 is the whole match, so index 4 is the last number.
  const bool found = std::regex_search(text, groups, address) && groups[4] == "20";
  const bool whole = std::regex_match("abc123", std::regex("[a-z]+[0-9]+"));
  const std::string masked = std::regex_replace(text, address, "$1.x.x.x");
  Report(response, found && whole && masked == "host 192.x.x.x up", masked);
}

}  // namespace

EVERYDAY_MODULE("run", Run)
