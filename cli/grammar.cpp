/*
 * Checks the program's arguments against the command table and turns them into a CommandLine, or
 * into the text of a help page or an error. parse_command_line first settles the sub-command, then
 * walks its arguments once, and only afterwards applies the rules between options, so their order
 * on the line does not matter. load_value_files takes that result and fills in values kept in
 * files, which makes them look like values typed on the line. Nothing here prints or exits: the
 * outcome's kind tells the caller which stream and status to use.
 */
#include "cli/grammar.h"

#include <cctype>

#include "cli/commands.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

// Usage, version and error texts show this name, whatever path the program was started by.
const char* kProg = "fennrow_cli";

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const CommandSpec& c : commands()) names.push_back(c.name);
  return names;
}

std::string choices_text(const std::vector<std::string>& c, bool quoted) {
  std::string s;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) s += ", ";
    s += quoted ? "'" + c[i] + "'" : c[i];
  }
  return s;
}

/// "{a,b,c}"
std::string braced(const std::vector<std::string>& c) {
  std::string s = "{";
  for (size_t i = 0; i < c.size(); ++i) s += (i ? "," : "") + c[i];
  return s + "}";
}

// What stands for the value in usage and help: nothing for a flag, the choices such as
// {nvidia,amd,habana,cpu} where there are any, else the metavar.
std::string metavar_compact(const OptionSpec& o) {
  if (o.flag) return "";
  if (o.choices.empty()) return o.metavar;
  return braced(o.choices);
}

std::string top_usage() {
  return std::string("usage: ") + kProg + " [-h] " + braced(command_names()) + " ...\n";
}

// For configure this gives: --control_plane CONTROL_PLANE (--hw_token HW_TOKEN | --hw_token_file
// PATH) and so on. The required option of a pair prints both, and the other one is skipped when
// its own turn comes. Options that are not required stand in square brackets.
std::string sub_usage(const CommandSpec& sc) {
  std::string s = std::string("usage: ") + kProg + " " + sc.name + " [-h]";
  auto part_of = [](const OptionSpec& o) { return o.flag ? o.name : o.name + " " + metavar_compact(o); };
  for (const auto& o : sc.options) {
    if (!o.alternative.empty() && !o.required) continue;  // shown with the one it stands in for
    std::string part = part_of(o);
    if (!o.alternative.empty())
      for (const auto& alt : sc.options)
        if (alt.name == o.alternative) part = "(" + part + " | " + part_of(alt) + ")";
    s += ' ';  // appended: g++ 12 -O3 warns falsely on " " + std::string&&
    s += o.required ? part : "[" + part + "]";
  }
  return s + "\n";
}

// Keeps at least two blanks between the columns. With width 24, "  --output PATH" has 15
// characters and gets 9 blanks; "  --worker_ip WORKER_IP" has 23, so its help starts on the next
// line, indented by 24.
std::string pad(const std::string& left, size_t width) {
  if (left.size() + 2 > width) return left + "\n" + std::string(width, ' ');
  return left + std::string(width - left.size(), ' ');
}

std::string sub_help(const CommandSpec& sc) {
  std::string s = sub_usage(sc) + "\n" + sc.help + "\n\noptions:\n";
  const size_t col = 24;
  s += pad("  -h, --help", col) + "show this help message and exit\n";
  for (const auto& o : sc.options) {
    std::string help = o.help;
    if (!o.choices.empty()) help += " (choices: " + choices_text(o.choices, false) + ")";
    s += pad("  " + (o.flag ? o.name : o.name + " " + metavar_compact(o)), col) + help + "\n";
  }
  return s;
}

// Starts from a fresh outcome, so nothing parsed before the error reaches the caller.
ParseOutcome error(const std::string& usage, const std::string& prog, const std::string& message) {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::Error;
  out.text = usage + prog + ": error: " + message + "\n";
  return out;
}

/// Looks like an option rather than a value: "-x", "--x"; a lone "-" and
/// negative numbers are values.
bool looks_like_option(const std::string& a) {
  if (a.size() < 2 || a[0] != '-') return false;
  // Skips digits and dots after the dash: "-1.5" is used up and counts as a value, while "-5a"
  // stops at the "a" and counts as an option. A value such as "-abc" can therefore be given only
  // in the joined form, "--name=-abc".
  size_t i = 1;
  while (i < a.size() && (std::isdigit(static_cast<unsigned char>(a[i])) || a[i] == '.')) ++i;
  return i != a.size();
}

/// The grammar's own options, the same for every command: help at every
/// level, the version before the sub-command.
bool asks_for_help(const std::string& a) { return a == "-h" || a == "--help"; }
bool asks_for_version(const std::string& a) { return a == "--version"; }

/// An option's name and value split at the "=" of "--name=value".
struct Joined {
  std::string name, value;
  // Index of the first byte after the "=", 11 for "--hw_token=abc"; it becomes the offset in
  // CommandLine::secret_places.
  size_t value_offset;
};
std::optional<Joined> split_joined(const std::string& a) {
  size_t eq = a.find('=');
  // Splits at the first "=", so a value may contain more of them. "--name=" gives an empty value,
  // which is not the same as a missing one.
  if (!a.starts_with("--") || eq == std::string::npos) return std::nullopt;
  return Joined{.name = a.substr(0, eq), .value = a.substr(eq + 1), .value_offset = eq + 1};
}

/// "--name=value" as an error text shows it: a secret's value masked.
std::string shown_argument(const std::string& a) {
  std::optional<Joined> j = split_joined(a);
  if (!j || !is_secret_option(j->name)) return a;
  return j->name + "=" + mask_token(j->value);
}

/// Where the command's values go, for an error text.
std::string written_into(const CommandSpec& sc) {
  return sc.writes_compose_file ? ".env and docker-compose.yaml" : ".env";
}

/// The refusal of a value that the files the command writes cannot hold
/// unchanged; a secret is shown only masked.
std::optional<std::string> unwritable_value(const CommandSpec& sc, const OptionSpec& opt,
                                            const std::string& value) {
  // A file's path is written nowhere; what it holds is checked once read.
  if (!opt.choices.empty() || !opt.value_file_for.option.empty()) return std::nullopt;
  auto why = unwritable_value_reason(value, sc.writes_compose_file);
  if (!why) return std::nullopt;
  std::string shown = quote_for_message(opt.secret ? mask_token(value) : value);
  return "argument " + opt.name + ": value " + shown + " cannot be written into " + written_into(sc) +
         " unchanged: " + *why;
}

}  // namespace

std::optional<std::string> CommandLine::option(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// Tests for the key and not the value, because a flag that was given is stored with empty text.
bool CommandLine::given(const std::string& name) const { return options.count(name) > 0; }

std::string top_level_help() {
  std::string s = top_usage() + "\nFennrow Worker CLI - Complete Embedded Solution\n\n";
  s += "positional arguments:\n  " + braced(command_names()) + "\n";
  s += "                        Available commands\n";
  for (const auto& sc : commands()) s += pad("    " + sc.name, 24) + sc.help + "\n";
  s += "\noptions:\n" + pad("  -h, --help", 24) + "show this help message and exit\n";
  return s;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  ParseOutcome out;
  size_t i = 0;
  // Top level: help, or the sub-command.
  for (; i < args.size(); ++i) {
    // Every path through this body returns or breaks, so it looks at the first argument only and i
    // is still 0 afterwards.
    const std::string& a = args[i];
    if (asks_for_help(a)) {
      out.kind = ParseOutcome::Kind::Help;
      out.text = top_level_help();
      return out;
    }
    if (asks_for_version(a)) {
      out.kind = ParseOutcome::Kind::Help;
      out.text = std::string(kProg) + " " + FENNROW_VERSION + "\n";
      return out;
    }
    if (looks_like_option(a))
      return error(top_usage(), kProg, "unrecognized arguments: " + shown_argument(a));
    break;
  }
  // The kind stays Parsed with no command set; main answers that with the top-level help.
  if (i == args.size()) return out;  // no sub-command
  const CommandSpec* sc = find_command(args[i]);
  if (!sc)
    return error(top_usage(), kProg,
                 "argument command: invalid choice: '" + args[i] + "' (choose from " +
                     choices_text(command_names(), true) + ")");
  out.line.command = sc->name;
  const std::string usage = sub_usage(*sc);
  const std::string prog = std::string(kProg) + " " + sc->name;
  ++i;

  std::map<std::string, std::string>& values = out.line.options;
  // Collected instead of refused at once: a later -h still gets its help, and errors about known
  // options or missing ones are reported first.
  std::vector<std::string> unrecognized;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (asks_for_help(a)) {
      out.kind = ParseOutcome::Kind::Help;
      out.text = sub_help(*sc);
      return out;
    }
    const std::optional<Joined> joined = split_joined(a);
    // Without a "=" the whole argument is looked up, so a stray word matches no option and ends up
    // among the unrecognized ones.
    const std::string name = joined ? joined->name : a;
    std::string value = joined ? joined->value : "";
    const OptionSpec* opt = nullptr;
    for (const auto& o : sc->options)
      if (o.name == name) opt = &o;
    if (!opt) {
      // A secret given where it does not belong is still a secret.
      unrecognized.push_back(shown_argument(a));
      // The value is consumed together with its option. Left for the next pass, it would be listed
      // unmasked as an argument of its own.
      if (!joined && is_secret_option(name) && i + 1 < args.size() && !looks_like_option(args[i + 1]))
        unrecognized.push_back(mask_token(args[++i]));
      continue;
    }
    if (opt->flag) {
      // A flag refuses any joined value, even the empty one of "--json=".
      if (joined)
        return error(usage, prog, "argument " + opt->name + ": ignored explicit argument '" + value + "'");
      values[opt->name] = "";
      continue;
    }
    size_t value_offset = 0;
    // Index in args of the argument that holds the value: this one when joined, the next one
    // otherwise. With "configure --hw_token abc" it ends up as 2, so the recorded place is argv 3,
    // offset 0; with "configure --hw_token=abc" it stays 1, giving argv 2, offset 11.
    int value_arg = static_cast<int>(i);
    if (joined) {
      value_offset = joined->value_offset;
    } else {
      if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
        return error(usage, prog, "argument " + opt->name + ": expected one argument");
      value = args[++i];
      value_arg = static_cast<int>(i);
    }
    if (!opt->choices.empty()) {
      bool ok = false;
      for (const auto& c : opt->choices) ok = ok || c == value;
      if (!ok)
        return error(usage, prog,
                     "argument " + opt->name + ": invalid choice: '" + value + "' (choose from " +
                         choices_text(opt->choices, true) + ")");
    }
    if (auto refusal = unwritable_value(*sc, *opt, value)) return error(usage, prog, *refusal);
    // A repeated option overwrites its earlier value, while secret_places gains an entry each
    // time, so the earlier texts in argv get masked as well.
    values[opt->name] = value;
    if (opt->secret)
      out.line.secret_places.push_back({value_arg + 1, value_offset});  // +1: argv[0] is the program
  }
  // Checked from the side that is not required, so a pair is reported once: --hw_token_file is not
  // allowed with --hw_token.
  for (const auto& o : sc->options)
    if (!o.required && !o.alternative.empty() && values.count(o.name) && values.count(o.alternative))
      return error(usage, prog, "argument " + o.name + ": not allowed with argument " + o.alternative);
  for (const auto& o : sc->options)
    if (!o.needs.empty() && values.count(o.name) && !values.count(o.needs))
      return error(usage, prog, "argument " + o.name + ": only allowed with argument " + o.needs);
  std::string missing;
  // A required option counts as present when its alternative was given; its value may then still
  // be absent until load_value_files has run.
  for (const auto& o : sc->options)
    if (o.required && !values.count(o.name) && !(!o.alternative.empty() && values.count(o.alternative)))
      missing += (missing.empty() ? "" : ", ") + o.name;
  if (!missing.empty()) return error(usage, prog, "the following arguments are required: " + missing);
  if (!unrecognized.empty()) {
    std::string s;
    for (const auto& u : unrecognized) s += (s.empty() ? "" : " ") + u;
    return error(usage, prog, "unrecognized arguments: " + s);
  }
  return out;
}

ParseOutcome load_value_files(ParseOutcome parsed) {
  if (parsed.kind != ParseOutcome::Kind::Parsed || !parsed.line.command) return parsed;
  // Cannot be null here: the parser took the command's name from this same table.
  const CommandSpec* sc = find_command(*parsed.line.command);
  for (const OptionSpec& o : sc->options) {
    const ValueFile& file = o.value_file_for;
    std::optional<std::string> path = parsed.line.option(o.name);
    // An empty target marks an ordinary option, which needs no file.
    if (file.option.empty() || !path) continue;
    auto refuse = [&](const std::string& why) {
      return error(sub_usage(*sc), std::string(kProg) + " " + sc->name, "argument " + o.name + ": " + why);
    };
    std::string value;
    try {
      value = read_private_file(*path, kValueFileMaxBytes);
    } catch (const Error& e) {
      return refuse(e.what());
    }
    // Drops a single line feed: "abc\n\n" becomes "abc\n", and what is left goes through the check
    // below.
    if (value.ends_with('\n')) value.pop_back();
    if (auto why = unwritable_value_reason(value, sc->writes_compose_file))
      return refuse("the " + file.holds + " in " + quote_for_message(*path) + " cannot be written into " +
                    written_into(*sc) + " unchanged: " + *why);
    // Overwrites nothing the user typed, since the parser refuses a line with both options. No
    // secret place is recorded, as the content was never in argv.
    parsed.line.options[file.option] = std::move(value);
  }
  return parsed;
}

}  // namespace fennrow
