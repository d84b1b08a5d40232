// Text from a module file or a client as it may stand in a message: names
// read from a file are bytes, not text.
//
// Thread-safe: pure functions.
#ifndef KBX_MODULE_READING_ESCAPED_TEXT_H_
#define KBX_MODULE_READING_ESCAPED_TEXT_H_

#include <cstddef>
#include <string>

namespace kbx_reading {

// Returns the length of the valid UTF-8 sequence at text[at] (at below
// text.size()), or 0.
std::size_t Utf8Length(const std::string& text, std::size_t at);

// Returns `text` with valid UTF-8 kept, and every byte that is not part of a
// valid UTF-8 sequence, and every '\\', written as the four characters
// \xNN, so that a JSON writer keeps the whole message (it would otherwise
// take an unfinished sequence and the character after it as one).
std::string EscapedText(const std::string& text);

}  // namespace kbx_reading

#endif  // KBX_MODULE_READING_ESCAPED_TEXT_H_
