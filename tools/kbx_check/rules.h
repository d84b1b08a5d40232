// The appliance's rules for a module file as data: the oldest target
// runtime (the newest symbol version of each runtime family) and the
// libraries the appliance provides, read from the text of
// sdk/appliance_rules.txt, which kbx-check carries built in.
#ifndef KBX_TOOLS_KBX_CHECK_RULES_H_
#define KBX_TOOLS_KBX_CHECK_RULES_H_

#include <map>
#include <string>
#include <vector>

namespace kbx_check {

struct ApplianceRules {
  std::map<std::string, std::string> floor;      // family -> newest version allowed
  std::map<std::string, std::string> libraries;  // soname -> kind
  std::map<std::string, std::string> instead;    // function -> what to write instead
  // The platform's libraries in the order of the file: the order in which
  // the framework loads them.
  std::vector<std::string> platform;
};

// The text of sdk/appliance_rules.txt, as built in.
extern const char kApplianceRulesText[];

// Parses `text` into `rules`. Returns false with a message in `error` on a
// line that is neither a comment nor "floor VERSION" nor "library SONAME KIND"
// nor "instead NAME TEXT...".
bool ParseRules(const std::string& text, ApplianceRules* rules, std::string* error);

// Splits a symbol version such as "GLIBCXX_3.4.21" into its family
// ("GLIBCXX") and number ("3.4.21"). A version without a number after its
// last '_' ("GLIBC_PRIVATE") has the whole name as family and no number.
void SplitVersion(const std::string& version, std::string* family, std::string* number);

// Splits a list of directories such as PATH at its colons, empty ones kept.
std::vector<std::string> SplitPath(const std::string& list);

// Compares two dotted numbers part by part: <0, 0 or >0.
int CompareNumbers(const std::string& a, const std::string& b);

}  // namespace kbx_check

#endif  // KBX_TOOLS_KBX_CHECK_RULES_H_
