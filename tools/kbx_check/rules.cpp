#include "tools/kbx_check/rules.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kbx_check {

namespace {

// A part of a version number is its digits; anything else counts as 0.
unsigned long Digit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0 ? static_cast<unsigned long>(c - '0') : 0;
}

}  // namespace

bool ParseRules(const std::string& text, ApplianceRules* rules, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword) || keyword[0] == '#') continue;
    std::string first;
    std::string second;
    std::string extra;
    words >> first >> second >> extra;
    std::string family;
    std::string version;
    if (keyword == "floor" && !first.empty() && second.empty()) {
      SplitVersion(first, &family, &version);
      if (!version.empty()) {
        rules->floor[family] = first;
        continue;
      }
    } else if (keyword == "library" && !second.empty() && extra.empty()) {
      rules->libraries[first] = second;
      if (second == "platform") rules->platform.push_back(first);
      continue;
    } else if (keyword == "instead" && !second.empty()) {
      const std::size_t advice = line.find(second, line.find(first) + first.size());
      rules->instead[first] = line.substr(advice);
      continue;
    }
    *error = "rules line " + std::to_string(number) + " is not understood: " + line;
    return false;
  }
  return true;
}

void SplitVersion(const std::string& version, std::string* family, std::string* number) {
  const std::size_t cut = version.rfind('_');
  if (cut != std::string::npos && cut + 1 < version.size() &&
      std::isdigit(static_cast<unsigned char>(version[cut + 1])) != 0) {
    *family = version.substr(0, cut);
    *number = version.substr(cut + 1);
  } else {
    *family = version;
    number->clear();
  }
}

std::vector<std::string> SplitPath(const std::string& list) {
  std::vector<std::string> parts;
  // Without this return, an empty list would yield one empty part.
  if (list.empty()) return parts;
  std::size_t start = 0;
  for (std::size_t colon; (colon = list.find(':', start)) != std::string::npos; start = colon + 1) {
    parts.push_back(list.substr(start, colon - start));
  }
  // The rest after the last colon is a part even when empty: "a::b:" gives "a", "", "b", "".
  parts.push_back(list.substr(start));
  return parts;
}

int CompareNumbers(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  // A number that runs out first counts as 0 from there on, so "3.4" equals "3.4.0".
  while (i < a.size() || j < b.size()) {
    unsigned long x = 0;
    unsigned long y = 0;
    for (; i < a.size() && a[i] != '.'; ++i) x = x * 10 + Digit(a[i]);
    for (; j < b.size() && b[j] != '.'; ++j) y = y * 10 + Digit(b[j]);
    // Parts compare by value, not as text: "2.9" is below "2.17" because 9 < 17.
    if (x != y) return x < y ? -1 : 1;
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}

}  // namespace kbx_check
