#include "cli/grammar.h"

#include <cctype>

#include "cli/commands.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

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

std::string metavar_compact(const OptionSpec& o) {
  if (o.flag) return "";
  if (o.choices.empty()) return o.metavar;
  return braced(o.choices);
}

std::string top_usage() {
  return std::string("usage: ") + kProg + " [-h] " + braced(command_names()) + " ...\n";
}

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
  size_t i = 1;
  while (i < a.size() && (std::isdigit(static_cast<unsigned char>(a[i])) || a[i] == '.')) ++i;
  return i != a.size();
}

const char* kTokenOption = "--hw_token";
const char* kTokenFileOption = "--hw_token_file";

/// The refusal of a value that the settings file (and, for configure, the
/// compose file) cannot hold unchanged; the token is shown only masked.
std::optional<std::string> unwritable_value(const CommandSpec& sc, const OptionSpec& opt,
                                            const std::string& value) {
  // A file's path is written nowhere; what it holds is checked once read.
  if (!opt.choices.empty() || opt.name == kTokenFileOption) return std::nullopt;
  bool in_compose_file = sc.name == "configure";
  auto why = unwritable_value_reason(value, in_compose_file);
  if (!why) return std::nullopt;
  std::string shown = quote_for_message(opt.name == kTokenOption ? mask_token(value) : value);
  return "argument " + opt.name + ": value " + shown + " cannot be written into .env" +
         (in_compose_file ? " and docker-compose.yaml" : "") + " unchanged: " + *why;
}

}  // namespace

std::optional<std::string> CommandLine::option(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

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
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out.kind = ParseOutcome::Kind::Help;
      out.text = top_level_help();
      return out;
    }
    if (a == "--version") {
      out.kind = ParseOutcome::Kind::Help;
      out.text = std::string(kProg) + " " + FENNROW_VERSION + "\n";
      return out;
    }
    if (looks_like_option(a)) {
      std::string shown = a.starts_with(std::string(kTokenOption) + "=")
                              ? a.substr(0, a.find('=') + 1) + mask_token(a.substr(a.find('=') + 1))
                              : a;
      return error(top_usage(), kProg, "unrecognized arguments: " + shown);
    }
    break;
  }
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
  std::vector<std::string> unrecognized;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out.kind = ParseOutcome::Kind::Help;
      out.text = sub_help(*sc);
      return out;
    }
    std::string name = a, value;
    bool joined = false;
    size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      joined = true;
    }
    const OptionSpec* opt = nullptr;
    for (const auto& o : sc->options)
      if (o.name == name) opt = &o;
    if (!opt) {
      if (name != kTokenOption) {
        unrecognized.push_back(a);
      } else if (joined) {
        // A token given where it does not belong is still a secret.
        unrecognized.push_back(name + "=" + mask_token(value));
      } else {
        unrecognized.push_back(a);
        if (i + 1 < args.size() && !looks_like_option(args[i + 1]))
          unrecognized.push_back(mask_token(args[++i]));
      }
      continue;
    }
    if (opt->flag) {
      if (joined)
        return error(usage, prog, "argument " + opt->name + ": ignored explicit argument '" + value + "'");
      values[opt->name] = "";
      continue;
    }
    size_t value_offset = 0;
    int value_arg = static_cast<int>(i);
    if (joined) {
      value_offset = eq + 1;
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
    values[opt->name] = value;
    if (opt->name == kTokenOption)
      out.line.hw_token_places.push_back({value_arg + 1, value_offset});  // +1: argv[0] is the program
  }
  for (const auto& o : sc->options)
    if (!o.required && !o.alternative.empty() && values.count(o.name) && values.count(o.alternative))
      return error(usage, prog, "argument " + o.name + ": not allowed with argument " + o.alternative);
  std::string missing;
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

ParseOutcome load_token_file(ParseOutcome parsed) {
  if (parsed.kind != ParseOutcome::Kind::Parsed) return parsed;
  std::optional<std::string> path = parsed.line.option(kTokenFileOption);
  if (!path) return parsed;
  const CommandSpec* sc = find_command(*parsed.line.command);
  auto refuse = [&](const std::string& why) {
    return error(sub_usage(*sc), std::string(kProg) + " " + sc->name, "argument --hw_token_file: " + why);
  };
  std::string token;
  try {
    token = read_private_file(*path, kTokenFileMaxBytes);
  } catch (const Error& e) {
    return refuse(e.what());
  }
  if (token.ends_with('\n')) token.pop_back();
  if (auto why = unwritable_value_reason(token, true))
    return refuse("the token in " + quote_for_message(*path) +
                  " cannot be written into .env and docker-compose.yaml unchanged: " + *why);
  parsed.line.options[kTokenOption] = std::move(token);
  return parsed;
}

}  // namespace fennrow
