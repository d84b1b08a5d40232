// Test helper: JSON values written as text.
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

}  // namespace kbx_test

#endif  // KBX_TESTS_PARSE_JSON_H_
