// The team's own library, shared by its modules.
#pragma once

#include <json/value.h>

#include <string>

__attribute__((visibility("default"))) Json::Value Greeting(const std::string& name);
