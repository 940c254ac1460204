#include "prompt_library/prompt_library_paths.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "platform/text.h"

namespace fennrow {

namespace {

bool strictly_below(const std::string& path, const std::string& root) {
  const std::string prefix = root == "/" ? "/" : root + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

std::string parent_of(const std::string& normalized) {
  auto slash = normalized.rfind('/');
  return slash == 0 ? "/" : normalized.substr(0, slash);
}

std::string hex_escape(unsigned value, bool wide) {
  char buf[8];
  std::snprintf(buf, sizeof buf, wide ? "\\u%04x" : "\\x%02x", value);
  return buf;
}

/// Appends `name` with unprintable characters escaped; `quote`, when not
/// zero, and backslashes are escaped too.
void append_escaped(std::string& out, std::string_view name, char quote) {
  for (size_t i = 0; i < name.size();) {
    const auto c = decode_utf8(name, i);
    if (!c) {
      out += hex_escape(static_cast<unsigned char>(name[i]), false);
      ++i;
      continue;
    }
    const unsigned cp = c->code_point;
    if (quote && (cp == '\\' || cp == static_cast<unsigned char>(quote))) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (quote && cp == '\n') {
      out += "\\n";
    } else if (quote && cp == '\r') {
      out += "\\r";
    } else if (quote && cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f) {
      out += hex_escape(cp, false);
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += hex_escape(cp, true);
    } else {
      out.append(name.substr(i, c->length));
    }
    i += c->length;
  }
}

}  // namespace

PathComponents split_path(std::string_view path) {
  PathComponents out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

std::string normalize_lexically(std::string_view absolute_path) {
  PathComponents stack;
  for (auto& c : split_path(absolute_path)) {
    if (c == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(std::move(c));
    }
  }
  std::string out;
  for (const auto& c : stack) out += "/" + c;
  return out.empty() ? "/" : out;
}

std::string member_display_name(const ArchiveMember& member) {
  std::string name = member.name;
  if (member.kind == MemberKind::Directory)
    while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

std::optional<std::string> check_listed_member(const std::string& target_abs, const ArchiveMember& member) {
  const std::string name = member_display_name(member);
  const bool absolute = !name.empty() && name[0] == '/';
  const std::string resolved = normalize_lexically(absolute ? name : target_abs + "/" + name);
  if (!strictly_below(resolved, target_abs)) return std::string(kTraversalRefusal) + name;
  if (absolute) return std::string(kAbsoluteRefusal) + name;
  if (member.kind == MemberKind::Symlink || member.kind == MemberKind::HardLink) {
    const std::string& link = member.link_target;
    const std::string base = member.kind == MemberKind::Symlink ? parent_of(resolved) : target_abs;
    const bool link_absolute = !link.empty() && link[0] == '/';
    if (!strictly_below(normalize_lexically(link_absolute ? link : base + "/" + link), target_abs))
      return std::string(kLinkRefusal) + name;
  }
  return std::nullopt;
}

std::string path_beneath(const std::string& target_abs, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  const PathComponents target = split_path(target_abs);
  const PathComponents comps = split_path(name);
  PathComponents at = target;
  bool left = false;
  size_t from = 0;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (comps[i] != "..")
      at.push_back(comps[i]);
    else if (!at.empty())
      at.pop_back();
    if (at.size() < target.size() || !std::equal(target.begin(), target.end(), at.begin())) {
      left = true;
    } else if (left && at.size() == target.size()) {
      left = false;
      from = i + 1;
    }
  }
  if (from == 0) return std::string(name);
  std::string out;
  for (size_t i = from; i < comps.size(); ++i) out += (out.empty() ? "" : "/") + comps[i];
  return out;
}

Resolution resolve_beneath(const NodeLookup& lookup, const PathComponents& start, std::string_view path,
                           bool follow_last, const std::vector<PathComponents>& anchors,
                           const ResolveLimits& limits) {
  using Status = Resolution::Status;
  std::deque<std::string> pending;
  PathComponents pos;
  size_t lexical = 0;  // trailing components of `pos` taken without the disk
  int links = 0;
  size_t steps = 0;

  // An absolute path is walked lexically from "/" until it reaches the
  // root's own spelling; from there on it is resolved beneath the root.
  auto enter_absolute = [&](std::string_view abs) {
    PathComponents comps = split_path(abs);
    PathComponents lex;
    for (size_t i = 0;; ++i) {
      for (const auto& anchor : anchors)
        if (lex == anchor) {
          pos.clear();
          lexical = 0;
          pending.insert(pending.begin(), comps.begin() + static_cast<long>(i), comps.end());
          return true;
        }
      if (i == comps.size() || ++steps > limits.max_steps) return false;
      if (comps[i] == "..") {
        if (!lex.empty()) lex.pop_back();
      } else {
        lex.push_back(comps[i]);
      }
    }
  };

  if (!path.empty() && path[0] == '/') {
    if (!enter_absolute(path)) return {steps > limits.max_steps ? Status::Unresolvable : Status::Outside, {}};
  } else {
    pos = start;
    for (auto& c : split_path(path)) pending.push_back(std::move(c));
  }

  while (!pending.empty()) {
    if (++steps > limits.max_steps) return {Status::Unresolvable, {}};
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == "..") {
      if (pos.empty()) return {Status::Outside, {}};
      pos.pop_back();
      if (lexical > 0) --lexical;
      continue;
    }
    pos.push_back(std::move(c));
    if (lexical > 0) {
      ++lexical;
      continue;
    }
    if (pending.empty() && !follow_last) break;
    TreeNode node = lookup(pos);
    switch (node.kind) {
      case TreeNode::Kind::Directory:
        break;
      case TreeNode::Kind::Missing:
      case TreeNode::Kind::File:
      case TreeNode::Kind::Other:
        lexical = 1;
        break;
      case TreeNode::Kind::Unreadable:
        return {Status::Unresolvable, {}};
      case TreeNode::Kind::Symlink: {
        if (++links > limits.max_links) return {Status::Unresolvable, {}};
        pos.pop_back();
        const std::string& target = node.link_target;
        if (!target.empty() && target[0] == '/') {
          if (!enter_absolute(target))
            return {steps > limits.max_steps ? Status::Unresolvable : Status::Outside, {}};
        } else {
          PathComponents comps = split_path(target);
          pending.insert(pending.begin(), comps.begin(), comps.end());
        }
        break;
      }
    }
  }
  if (pos.empty()) return {Status::Root, {}};
  return {Status::Inside, std::move(pos)};
}

std::string printable_name(std::string_view name) {
  std::string out;
  append_escaped(out, name, 0);
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    const std::string& n = names[i];
    const char quote = n.find('\'') != std::string::npos && n.find('"') == std::string::npos ? '"' : '\'';
    out += quote;
    append_escaped(out, n, quote);
    out += quote;
  }
  return out + "]";
}

std::string megabytes(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

}  // namespace fennrow
