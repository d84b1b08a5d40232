/*
 * Builds a JSON object whose one member, "text", greets the given name.
 */
#include "greeting.h"

Json::Value Greeting(const std::string& name) {
  Json::Value greeting;
  greeting["text"] = "hello, " + name;
  return greeting;
}
