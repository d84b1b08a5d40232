// The text of an answer's JSON values: the compact text that JsonCpp's
// StreamWriterBuilder gives with an empty indentation and its other settings
// left as they are, byte for byte, written straight into a text buffer.
//
// What that text is: no space anywhere; members in the order of the
// object's map (JsonCpp's, the bytes of the names); texts with `"` and `\`
// escaped, \b \f \n \r \t as such, every other byte below 0x20 as \u00XX,
// and every character beyond ASCII as \uXXXX (a surrogate pair beyond the
// Basic Multilingual Plane), read from the bytes as JsonCpp reads them (an
// ill-formed sequence gives \ufffd, and the bytes it takes are JsonCpp's
// too); integers in decimal; other numbers with 17 significant digits, with
// ".0" added to one without '.' or 'e', and "null", "1e+9999" or "-1e+9999"
// for NaN and the infinities. Comments that a value carries are not written:
// the answer is JSON.
//
// Thread-safe: every function works on its arguments alone.
#ifndef KBX_DEVHOST_KBX_HOST_JSON_TEXT_H_
#define KBX_DEVHOST_KBX_HOST_JSON_TEXT_H_

#include <json/value.h>

#include <iosfwd>
#include <string>

namespace kbx_host {

// Appends the compact text of `value` to `text`.
void AppendJsonText(const Json::Value& value, std::string* text);

// Writes the compact text of `value` to `out` in blocks of about 64 KiB, so
// that a long text is never held whole. Returns false when `out` failed.
bool WriteJsonText(const Json::Value& value, std::ostream& out);

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_JSON_TEXT_H_
