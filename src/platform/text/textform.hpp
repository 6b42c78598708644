// Default text forms used in log and error messages: lists as [a b], records as {a b},
// maps as map[k:v k2:v2] with keys ascending, booleans as true/false.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::text {

std::string list(const std::vector<std::string>& items);
std::string record(const std::vector<std::string>& fields);
std::string map(const std::map<std::string, std::string, std::less<>>& pairs);
inline std::string boolean(bool value) { return value ? "true" : "false"; }

}  // namespace tolvane::text
