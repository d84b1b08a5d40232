// kbx-host's answer text against JsonCpp's compact writer (the
// StreamWriterBuilder with an empty indentation), byte for byte: on texts of
// every byte and pair of bytes, on the numbers at their edges, on the fuzz
// corpora parsed as JSON and on random trees of every kind of value.
#include "devhost/kbx_host/json_text.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Makes the reference string for SameText, through which the tests pass each Json::Value tree they
// build or parse. Only the indentation is set: when empty, it drops line breaks and the space
// after a colon, while the precision of numbers and the escaping stay at the library's defaults.
std::string JsonCppText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The string already holds five bytes, so a writer that replaced its output instead of appending
// is caught: true must give "lead:true", of which substr(5) leaves "true". A result shorter than
// five bytes makes substr throw, which fails the test too.
std::string OurText(const Json::Value& value) {
  std::string text = "lead:";
  kbx_host::AppendJsonText(value, &text);
  return text.substr(5);
}

// Both of our ways, checked against JsonCpp's; returns true when all agree.
bool SameText(const Json::Value& value) {
  const std::string expected = JsonCppText(value);
  std::ostringstream streamed;
  EXPECT_TRUE(kbx_host::WriteJsonText(value, streamed));
  // Worked out apart from the EXPECTs, which record a failure but return nothing: the long loops
  // stop at the first false through ASSERT_TRUE, while other callers ignore the result and rely on
  // the EXPECTs.
  const bool same = OurText(value) == expected && streamed.str() == expected;
  EXPECT_EQ(OurText(value), expected);
  EXPECT_EQ(streamed.str(), expected);
  return same;
}

// Passes both ends of the bytes, so that a NUL inside is kept: "a\0b" stays three bytes, where a
// plain C string would end after the first.
Json::Value Text(const std::string& bytes) {
  return Json::Value(bytes.data(), bytes.data() + bytes.size());
}

TEST(JsonText, WritesTextsAsJsonCppDoes) {
  // Every byte alone and after a lead byte of each length, and every pair.
  for (int first = 0; first < 256; ++first) {
    // Collects the 256 pairs of this first byte, a space after each (768 bytes), to check that the
    // writers also agree on what follows a malformed sequence.
    std::string pairs;
    for (int second = 0; second < 256; ++second) {
      const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
      pairs += pair;
      pairs += ' ';
      ASSERT_TRUE(SameText(Text(pair))) << first << " " << second;
    }
    ASSERT_TRUE(SameText(Text(std::string(1, static_cast<char>(first))))) << first;
    ASSERT_TRUE(SameText(Text(pairs))) << first;
  }
  static const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"empty", ""},
      {"plain", "server-01 (vm 2)"},
      {"quotes, backslashes, slashes", "\"a\\b/c\""},
      {"the short escapes", "\b\f\n\r\t"},
      {"a NUL inside", std::string("a\0b", 3)},
      {"DEL", "\x7f"},
      {"two bytes", "caf\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80"},
      {"the last character", "\xF4\x8F\xBF\xBF"},
      {"beyond the last character", "\xF4\x90\x80\x80"},
      {"a lead of five bytes", "\xF8\x88\x80\x80\x80"},
      {"the largest four-byte form", "\xF7\xBF\xBF\xBF"},
      {"an overlong slash", "\xC0\xAF"},
      {"an overlong three-byte form", "\xE0\x80\xAF"},
      {"an overlong four-byte form", "\xF0\x80\x80\xAF"},
      {"a surrogate's bytes", "\xED\xA0\x80\xED\xB0\x80"},
      {"a lone continuation byte", "a\x80z"},
      {"cut short at the end", "ab\xE2\x82"},
      {"cut short at the end, four", "\xF0\x9F\x98"},
      {"a continuation replaced by ASCII", "\xC3(z"},
      {"the noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SameText(Text(c.bytes));
    Json::Value object(Json::objectValue);
    // The same bytes serve as member name and as value, since names have to be escaped too; the
    // empty case gives {"":""}.
    object[c.bytes] = Text(c.bytes);
    SameText(object);
  }
}

TEST(JsonText, WritesNumbersAsJsonCppDoes) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The comparison is of texts, so NaN needs no special care although it never equals itself. With
  // 17 significant digits, 1e16 is still written out in full and 1e17 is the first power of ten to
  // take an exponent; 9007199254740993.0 has no exact double and is stored as 9007199254740992.
  const Json::Value kValues[] = {
      Json::Value(0),
      Json::Value(-1),
      Json::Value(std::numeric_limits<Json::Int>::min()),
      Json::Value(std::numeric_limits<Json::Int>::max()),
      Json::Value(std::numeric_limits<Json::UInt>::max()),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::Int64>::max()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(0.0),
      Json::Value(-0.0),
      Json::Value(1.0),
      Json::Value(0.1),
      Json::Value(1.0 / 3),
      Json::Value(-2.5),
      Json::Value(1e16),
      Json::Value(1e17),
      Json::Value(123456789012345680.0),
      Json::Value(1e21),
      Json::Value(1e-5),
      Json::Value(1e-7),
      Json::Value(9007199254740993.0),
      Json::Value(std::numeric_limits<double>::max()),
      Json::Value(std::numeric_limits<double>::min()),
      Json::Value(std::numeric_limits<double>::denorm_min()),
      Json::Value(-std::numeric_limits<double>::denorm_min()),
      Json::Value(kInf),
      Json::Value(-kInf),
      Json::Value(std::nan("")),
      Json::Value(true),
      Json::Value(false),
      Json::Value(),
  };
  for (const Json::Value& value : kValues) {
    SameText(value);
  }
}

TEST(JsonText, WritesContainersAsJsonCppDoes) {
  Json::Value nested(Json::objectValue);
  // Indexing or appending to a null value turns it into an object or array. Members come out in
  // byte order of their names, not in order of insertion: first the empty name, then "A", "a" and
  // "b".
  nested["b"]["list"].append(1);
  nested["b"]["list"].append(Json::Value(Json::arrayValue));
  nested["b"]["list"].append(Json::Value(Json::objectValue));
  nested["a"] = Json::Value();
  nested["A"]["\xC3\xA9"] = "\xE2\x82\xAC";
  nested[""] = Json::Value(Json::arrayValue);
  Json::Value deep = 1;
  // Wraps from the inside out: [1], then {"k":[1]}, and so on, to 100 arrays and 100 objects in
  // turn with an object outermost.
  for (int i = 0; i < 200; ++i) {
    Json::Value outer(i % 2 == 0 ? Json::arrayValue : Json::objectValue);
    if (i % 2 == 0) {
      outer.append(deep);
    } else {
      outer["k"] = deep;
    }
    deep = outer;
  }
  const Json::Value kValues[] = {Json::Value(Json::arrayValue), Json::Value(Json::objectValue),
                                 nested, deep};
  for (const Json::Value& value : kValues) {
    SameText(value);
  }
}

// A random value: texts of bytes that favour the ones that are escaped or
// begin a sequence, numbers of random bits and at their edges, containers
// nested a few deep.
class RandomValues {
 public:
  explicit RandomValues(unsigned seed) : random_(seed) {}

  Json::Value Make(int depth) {
    // At depth 0 only the seven scalar kinds can be drawn, which ends the recursion: Make(4) nests
    // at most four containers around a scalar.
    switch (Pick(depth > 0 ? 9 : 7)) {
      case 0:
        return Json::Value();
      case 1:
        return Json::Value(Pick(2) == 0);
      case 2:
        return Json::Value(static_cast<Json::Int64>(random_()));
      case 3:
        return Json::Value(static_cast<Json::UInt64>(random_()));
      case 4: {
        // Any 64 bits form a double, so this also reaches infinities, NaNs and subnormals; memcpy
        // carries the bits over without breaking the aliasing rules.
        const std::uint64_t bits = random_();
        double number = 0;
        std::memcpy(&number, &bits, sizeof number);
        return Json::Value(number);
      }
      case 5:
        // Random bits seldom give a number of ordinary size, so this adds some: a fraction below
        // 142858 scaled by a power of two from -60 to 59. For example, 10 / 7 with exponent 1
        // gives about 2.857.
        return Json::Value(
            std::ldexp(static_cast<double>(random_() % 1000000) / 7, Pick(120) - 60));
      case 6:
        return Text(Bytes());
      case 7: {
        Json::Value array(Json::arrayValue);
        for (int i = Pick(5); i > 0; --i) array.append(Make(depth - 1));
        return array;
      }
      default: {
        Json::Value object(Json::objectValue);
        for (int i = Pick(5); i > 0; --i) {
          // Drawn in its own statement, so the name comes from the generator before the value
          // does. A name drawn twice overwrites the earlier member.
          const std::string name = Bytes();
          object[name] = Make(depth - 1);
        }
        return object;
      }
    }
  }

 private:
  // Gives 0 to count - 1; count must be positive, as zero would divide by zero.
  int Pick(int count) { return static_cast<int>(random_() % static_cast<unsigned>(count)); }

  std::string Bytes() {
    // Unsigned, so that bytes above 0x7f fit without narrowing and sizeof is also the number of
    // entries.
    static const unsigned char kFavoured[] = {'"',  '\\', '/',  0,    '\n', 0x1f, 0x7f,
                                              0x80, 0xbf, 0xc0, 0xc3, 0xdf, 0xe0, 0xed,
                                              0xef, 0xf0, 0xf4, 0xf7, 0xf8, 0xff, 'a'};
    std::string bytes;
    for (int i = Pick(12); i > 0; --i) {
      bytes += static_cast<char>(Pick(2) == 0 ? kFavoured[Pick(sizeof kFavoured)] : Pick(256));
    }
    return bytes;
  }

  // Each draw comes from this one generator, so the seed that a failure prints is enough to build
  // its value again.
  std::mt19937_64 random_;
};

TEST(JsonText, WritesRandomValuesAsJsonCppDoes) {
  for (unsigned seed = 1; seed <= 2000; ++seed) {
    RandomValues values(seed);
    ASSERT_TRUE(SameText(values.Make(4))) << "seed " << seed;
  }
}

// A table of hosts as list_server answers it, long enough to go out in many
// blocks.
TEST(JsonText, WritesALongAnswerInBlocksAsJsonCppDoes) {
  Json::Value data(Json::objectValue);
  // Stays valid while records are added, because data itself is not touched until the loop ends;
  // the first append makes the null member an array.
  Json::Value& servers = data["servers"];
  for (int i = 0; i < 20000; ++i) {
    Json::Value record;
    record["name"] = "host-" + std::to_string(i) + (i % 7 == 0 ? " (vm \xC3\xA9)" : "");
    // Splits the index into two octets: 300 gives 10.0.1.44.
    record["ip"] = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    servers.append(record);
  }
  data["total"] = 20000;
  SameText(data);
}

// Every file of the fuzz corpora that JsonCpp's lenient reader takes.
TEST(JsonText, WritesTheFuzzCorporaAsJsonCppDoes) {
  const std::string root = KBX_FUZZ_CORPUS_DIR;
  // Closes the directory on every way out, including the return inside ASSERT_NE; the deleter is
  // not called for null.
  std::unique_ptr<DIR, int (*)(DIR*)> targets(opendir(root.c_str()), closedir);
  ASSERT_NE(targets, nullptr) << root;
  int parsed = 0;
  while (const dirent* target = readdir(targets.get())) {
    if (target->d_name[0] == '.') continue;
    const std::string folder = root + "/" + target->d_name;
    std::unique_ptr<DIR, int (*)(DIR*)> files(opendir(folder.c_str()), closedir);
    // A plain file beside the corpus folders cannot be opened as a directory and is passed over.
    if (files == nullptr) continue;
    while (const dirent* file = readdir(files.get())) {
      if (file->d_name[0] == '.') continue;
      std::ifstream in(folder + "/" + file->d_name, std::ios::binary);
      // The extra parentheses keep this from being read as the declaration of a function.
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      Json::Value value;
      Json::CharReaderBuilder builder;
      builder["allowSpecialFloats"] = true;
      // An answer carries no comments (JsonCpp would write them into it).
      builder["collectComments"] = false;
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      try {
        // Corpus files need not be JSON: those the reader rejects are skipped and not counted in
        // parsed.
        if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &value, nullptr)) continue;
      } catch (const Json::Exception&) {
        continue;  // nested beyond the reader's limit
      }
      SCOPED_TRACE(folder + "/" + file->d_name);
      SameText(value);
      ++parsed;
    }
  }
  // The corpora hold JSON texts: a wrong folder would test nothing.
  EXPECT_GT(parsed, 10);
}

}  // namespace
