/*
 * Copies fields into JSON records, letting optional ones through only when their name was in the
 * list last given to init.
 */
#include "toolkit/attr_writer.h"

namespace QARO_KBX {

AttrWriter::AttrWriter() = default;

AttrWriter::AttrWriter(const Json::Value& list) { init(list); }

void AttrWriter::init(const Json::Value& list) {
  // Cleared before the type check, so a list that is no array leaves no additions enabled.
  names.clear();
  if (!list.isArray()) return;
  for (const Json::Value& element : list) {
    if (element.isString()) names.insert(element.asString());
  }
}

bool AttrWriter::HasAddition(const std::string& name) const {
  return names.find(name) != names.end();
}

void AttrWriter::Write(Json::Value& record, const std::string& name,
                       const Json::Value& value) const {
  record[name] = value;
}

void AttrWriter::WriteAddition(Json::Value& record, const std::string& name,
                               const Json::Value& value) const {
  // Tested first, since indexing "additional" would create that member.
  if (!HasAddition(name)) return;
  record["additional"][name] = value;
}

}  // namespace QARO_KBX
