// std::ostringstream, std::istringstream and std::locale, as text is
// formatted and read.
#include <iomanip>
#include <locale>
#include <sstream>

#include "row.h"

namespace {

// Formats three numbers into one string, parses three values out of another, and reports success
// only if every result matches exactly.
void Run(QARO::APIRequest*, QARO::APIResponse* response) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  // setw covers only the next insertion: 42 becomes 0042, while 255 comes out as plain ff.
  out << "n=" << std::setw(4) << std::setfill('0') << 42 << ' ' << std::fixed
      << std::setprecision(2) << 3.14159 << ' ' << std::hex << 255;
  std::istringstream in("17 2.5 word");
  int number = 0;
  double real = 0;
  std::string word;
  in >> number >> real >> word;
  const bool upper = std::toupper('a', std::locale()) == 'A';
  Report(response,
         out.str() == "n=0042 3.14 ff" && number == 17 && real == 2.5 && word == "word" && upper,
         out.str());
}

}  // namespace

EVERYDAY_MODULE("run", Run)
