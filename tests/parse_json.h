// Test helpers for JSON values: values written as text, the names of the
// server records in a page, and failure messages that show values as JSON.
#ifndef KBX_TESTS_PARSE_JSON_H_
#define KBX_TESTS_PARSE_JSON_H_

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <ostream>
#include <string>

namespace kbx_test {

// Returns the value that `text` spells; a test failure when it spells none.
inline Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Returns `value` as one line of JSON, as the wire has it.
inline std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Returns the "name" members of the records under "servers", in order,
// joined by commas.
inline std::string ServerNames(const Json::Value& data) {
  std::string names;
  for (const Json::Value& server : data["servers"]) {
    if (!names.empty()) names += ",";
    names += server["name"].asString();
  }
  return names;
}

}  // namespace kbx_test

namespace Json {

// Shows a value in a failed expectation as one line of JSON, not as bytes.
inline void PrintTo(const Value& value, std::ostream* os) {
  StreamWriterBuilder builder;
  builder["indentation"] = "";
  *os << writeString(builder, value);
}

}  // namespace Json

#endif  // KBX_TESTS_PARSE_JSON_H_
