#include "platform/json/value_writer.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <string_view>
#include <vector>

namespace tolvane::json {

namespace {

std::string_view view(boost::json::string_view s) {
  return {s.data(), s.size()};
}

// One open container of the walk: an array by position, or an object by its members in
// writing order.
struct Level {
  const boost::json::array* array = nullptr;
  std::vector<const boost::json::key_value_pair*> members;
  std::size_t next = 0;
};

Level openObject(const boost::json::object& object) {
  Level level;
  level.members.reserve(object.size());
  for (const auto& member : object) level.members.push_back(&member);
  // std::string_view compares as unsigned bytes, which is the order we promise.
  std::sort(level.members.begin(), level.members.end(),
            [](const auto* a, const auto* b) { return view(a->key()) < view(b->key()); });
  return level;
}

}  // namespace

void writeValue(Writer& w, const boost::json::value& root) {
  // Caller-supplied documents may be nested far beyond what the call stack takes, so the walk
  // keeps its own stack.
  std::vector<Level> open;
  const boost::json::value* current = &root;
  for (;;) {
    if (current != nullptr) {
      switch (current->kind()) {
        case boost::json::kind::object:
          w.beginObject();
          open.push_back(openObject(current->get_object()));
          break;
        case boost::json::kind::array:
          w.beginArray();
          open.push_back(Level{&current->get_array(), {}, 0});
          break;
        case boost::json::kind::string: {
          const boost::json::string& s = current->get_string();
          w.string(std::string_view(s.data(), s.size()));
          break;
        }
        case boost::json::kind::int64:
          w.integer(current->get_int64());
          break;
        case boost::json::kind::uint64:
          w.unsignedInteger(current->get_uint64());
          break;
        case boost::json::kind::double_:
          w.number(current->get_double());
          break;
        case boost::json::kind::bool_:
          w.boolean(current->get_bool());
          break;
        case boost::json::kind::null:
          w.null();
          break;
      }
      current = nullptr;
    }
    if (open.empty()) return;
    Level& top = open.back();
    if (top.array != nullptr) {
      if (top.next < top.array->size()) {
        current = &(*top.array)[top.next++];
      } else {
        w.endArray();
        open.pop_back();
      }
    } else if (top.next < top.members.size()) {
      const auto* member = top.members[top.next++];
      w.key(view(member->key()));
      current = &member->value();
    } else {
      w.endObject();
      open.pop_back();
    }
  }
}

std::string toJson(const boost::json::value& v, Options options) {
  std::string out;
  Writer w(out, options);
  writeValue(w, v);
  return out;
}

}  // namespace tolvane::json
