// AttrWriter fills the attributes of JSON records in an answer: Write sets an
// attribute every record carries, WriteAddition sets an optional one, under
// the record's member "additional", only when the caller asked for it by name.
// The names asked for come from a JSON array of strings.
//
// HasAddition, Write and WriteAddition only read the writer, so any number of
// threads may use one writer at once, each on its own record; init changes
// the names and must not run while anybody else uses the writer. Copying,
// assignment and destruction are those of the set of names.
#ifndef KBX_TOOLKIT_ATTR_WRITER_H_
#define KBX_TOOLKIT_ATTR_WRITER_H_

#include <json/value.h>

#include <set>
#include <string>

#include "export.h"

namespace QARO_KBX {

class KBX_EXPORT AttrWriter {
 public:
  // Makes a writer without names.
  AttrWriter();

  // Makes a writer with the names of `list`, as init does. Not explicit, so
  // that `AttrWriter writer = request.GetParam(...)` works for callers.
  AttrWriter(const Json::Value& list);

  // Replaces all names with the string elements of the array `list`, each
  // once; other elements are passed over and nested arrays not looked into.
  // Anything but an array (null, a single string, an object...) leaves no
  // name.
  void init(const Json::Value& list);

  // Returns true exactly when `name` is one of the names, byte for byte: case
  // counts, nothing is trimmed, the empty string is a name like any other.
  bool HasAddition(const std::string& name) const;

  // Sets the member `name` of `record` (an object, or null) to a copy of
  // `value`, whatever the names.
  void Write(Json::Value& record, const std::string& name, const Json::Value& value) const;

  // Sets the member `name` of record["additional"] to a copy of `value` when
  // HasAddition(name), creating "additional" as an object when the record has
  // none; otherwise leaves `record` untouched. Other members are kept.
  void WriteAddition(Json::Value& record, const std::string& name, const Json::Value& value) const;

 private:
  std::set<std::string> names;
};

}  // namespace QARO_KBX

#endif  // KBX_TOOLKIT_ATTR_WRITER_H_
