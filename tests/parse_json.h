// Test helpers for JSON values: values written as text, and the names of
// the server records in a page.
#ifndef KBX_TESTS_PARSE_JSON_H_
#define KBX_TESTS_PARSE_JSON_H_

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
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

#endif  // KBX_TESTS_PARSE_JSON_H_
