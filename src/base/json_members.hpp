#pragma once
// An object's members with their values left as text: a message that
// carries MiB of base64 in one string is split this way, and the string is
// decoded from where it lies instead of being parsed into a copy.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace base::json {

struct RawMember {
  std::string name;        // decoded
  std::string_view value;  // the value's JSON text, inside the scanned text
};

// The members of the object `text` in order, each value delimited but
// neither decoded nor checked (parse the ones you use). Nothing when the
// text is no object, a name is no string, or the punctuation between
// members is off.
std::optional<std::vector<RawMember>> raw_members(std::string_view text);

// Calls `each` with the text of every element of the array `text`, in
// order, delimited like raw_members' values: a long list is read one element
// at a time instead of into one tree. False when the text is no array, the
// punctuation between elements is off, or `each` returns false.
bool each_element(std::string_view text, const std::function<bool(std::string_view)>& each);

// The member `name` that Object::find would pick among these: the last of
// that exact name, else the last equal under case folding. Null if none.
const RawMember* find_member(const std::vector<RawMember>& members, std::string_view name);

// The object `text` with its string member `name` (the one Object::find
// picks) left where it lies: that member stands in `rest` as an empty
// string, and `raw` is its text between the quotes, escapes and all. `raw`
// is empty when the picked member is absent or no string (it is then
// parsed like the others). Nothing when the text is no object or a member
// does not parse.
struct SplitObject {
  Object rest;
  std::optional<std::string_view> raw;
};
std::optional<SplitObject> split_string_member(std::string_view text, std::string_view name);

}  // namespace base::json
