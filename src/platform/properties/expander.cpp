/*
 * Expands ${name} references in one loop over a stack of frames, where each frame is a text being
 * scanned. The two entry points push the first frame and run() works on the topmost: it copies
 * literal text, reuses a memoised result or pushes a frame for a new name. A finished frame is
 * popped, appended to its parent and memoised. Errors leave as PropertiesError, and memo_ then
 * still holds finished names only.
 */
#include "platform/properties/expander.hpp"

#include <algorithm>

#include "platform/properties/properties.hpp"

namespace tolvane::properties::detail {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

}  // namespace

struct Expander::Frame {
  bool named = false;  // false only for the text given to expandText
  std::string name;
  // An environment value has no other owner, so the frame keeps it.
  bool ownsText = false;
  std::string owned;
  std::string_view borrowed;
  std::size_t pos = 0;  // scanning position in text()
  std::size_t limit = 0;
  std::string out;
  // Counted in both modes; in kText it equals out.size().
  std::size_t length = 0;
  // Greatest height among the references finished so far, 0 when there are none.
  std::size_t childHeight = 0;

  std::string_view text() const { return ownsText ? std::string_view(owned) : borrowed; }
  std::string describe() const { return named ? "value of " + quoted(name) : "text"; }
};

Expander::Expander(const Entries& entries, const EnvironmentLookup& environment, Mode mode)
    : entries_(&entries), environment_(&environment), mode_(mode) {}

Expander::Result Expander::expandName(std::string_view name) {
  if (auto it = memo_.find(name); it != memo_.end()) {
    return Result{it->second.text, it->second.length};
  }
  std::vector<Frame> stack;
  // Frames hold views into the text of the frames below them: the stack must never reallocate.
  stack.reserve(kMaxNesting + 1);
  push(stack, name);
  return run(stack);
}

Expander::Result Expander::expandText(std::string_view text) {
  std::vector<Frame> stack;
  stack.reserve(kMaxNesting + 1);
  Frame& frame = stack.emplace_back();
  frame.borrowed = text;
  frame.limit = std::max(kMaxExpandedSize, text.size());
  return run(stack);
}

void Expander::push(std::vector<Frame>& stack, std::string_view name) {
  Frame& frame = stack.emplace_back();
  frame.named = true;
  frame.name = std::string(name);
  if (auto it = entries_->find(frame.name); it != entries_->end()) {
    frame.borrowed = it->second;
  } else {
    // A name found in neither place expands to empty text, without an error.
    frame.ownsText = true;
    if (*environment_) {
      if (auto value = (*environment_)(frame.name)) frame.owned = std::move(*value);
    }
  }
  frame.limit = std::max(kMaxExpandedSize, frame.text().size());
}

void Expander::append(Frame& frame, std::string_view piece, std::size_t length) {
  // length never exceeds limit, so the subtraction cannot wrap, as adding the two lengths could.
  if (length > frame.limit - frame.length) {
    throw PropertiesError("expansion too large: " + frame.describe() + " exceeds " +
                          std::to_string(frame.limit) + " bytes");
  }
  // The length comes separately because a memoised piece is empty in kLengthOnly mode.
  if (mode_ == Mode::kText) frame.out.append(piece);
  frame.length += length;
}

Expander::Result Expander::run(std::vector<Frame>& stack) {
  auto depth = [&] { return stack.size() - (stack.front().named ? 0 : 1); };
  for (;;) {
    Frame& frame = stack.back();
    std::string_view text = frame.text();
    std::size_t open = text.find("${", frame.pos);

    if (open == std::string_view::npos) {
      std::string_view rest = text.substr(frame.pos);
      append(frame, rest, rest.size());
      // With a -> b -> c, c gets height 1, b 2 and a 3. Text and name are moved out before
      // pop_back() destroys the frame.
      Memo done{std::move(frame.out), frame.length, frame.childHeight + (frame.named ? 1 : 0)};
      bool named = frame.named;
      std::string name = std::move(frame.name);
      stack.pop_back();
      if (stack.empty()) {
        if (!named) return Result{std::move(done.text), done.length};
        Result result{done.text, done.length};
        memo_.insert_or_assign(std::move(name), std::move(done));
        return result;
      }
      Frame& parent = stack.back();
      // The parent's pos is already past the closing brace, so its scan resumes behind the
      // reference. Both uses of done must precede the move into memo_.
      append(parent, done.text, done.length);
      parent.childHeight = std::max(parent.childHeight, done.height);
      memo_.insert_or_assign(std::move(name), std::move(done));
      continue;
    }

    std::string_view literal = text.substr(frame.pos, open - frame.pos);
    append(frame, literal, literal.size());
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      throw PropertiesError("malformed expression in " + frame.describe() +
                            ": \"${\" without a closing \"}\"");
    }
    // The first "}" ends the name, so references don't nest: "${a${b}}" looks up "a${b" and leaves
    // "}" as literal text.
    std::string_view name = text.substr(open + 2, close - open - 2);
    frame.pos = close + 1;

    // A finished name has no cycle below it (it would have been found), so only the depth
    // still depends on where it is used from.
    if (auto it = memo_.find(name); it != memo_.end()) {
      // At depth 60 a memoised name of height 5 would reach 65 and is refused, just as if it were
      // walked again.
      if (depth() + it->second.height > kMaxNesting) {
        throw PropertiesError("expansion too deep: more than " + std::to_string(kMaxNesting) +
                              " nested references, at " + quoted(name));
      }
      append(frame, it->second.text, it->second.length);
      frame.childHeight = std::max(frame.childHeight, it->second.height);
      continue;
    }
    // Checked before the depth, so a loop is reported as one even at the limit. If a uses b and b
    // uses a, the chain reads "a -> b -> a".
    for (auto it = stack.begin(); it != stack.end(); ++it) {
      if (!it->named || it->name != name) continue;
      std::string chain;
      for (; it != stack.end(); ++it) chain += it->name + " -> ";
      chain += name;
      throw PropertiesError("circular reference to " + quoted(name) + ": " + chain);
    }
    // Keeps the stack within its reserved size: 64 names plus the unnamed text frame.
    if (depth() >= kMaxNesting) {
      throw PropertiesError("expansion too deep: more than " + std::to_string(kMaxNesting) +
                            " nested references, at " + quoted(name));
    }
    push(stack, name);
  }
}

}  // namespace tolvane::properties::detail
