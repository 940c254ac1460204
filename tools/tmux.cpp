#include "tools/tmux.h"

namespace fennrow::tmux {

namespace {

RunSpec tmux(std::vector<std::string> args, std::chrono::seconds limit) {
  args.insert(args.begin(), "tmux");
  return {.argv = std::move(args), .timeout = limit};
}

}  // namespace

RunSpec has_session() { return tmux({"has-session", "-t", kTarget}, kLimit); }
RunSpec kill_session() { return tmux({"kill-session", "-t", kTarget}, kLimit); }
RunSpec new_session() { return tmux({"new-session", "-d", "-s", kSession}, kStartLimit); }
RunSpec send_keys(const std::string& text) {
  return tmux({"send-keys", "-t", kTarget, text, "C-m"}, kStartLimit);
}
RunSpec capture_pane(int lines) {
  // (Appended rather than "-" + to_string: g++ 12 at -O3 warns falsely of
  // an overlapping copy in that operator+, and warnings are errors.)
  std::string start = "-";
  start += std::to_string(lines);
  return tmux({"capture-pane", "-p", "-S", start, "-t", kTarget}, kLimit);
}

}  // namespace fennrow::tmux
