/*
 * Gathers status, checks, logs and settings of the worker and its host as named texts, replaces
 * the secrets it has found in them and packs them into a .tar.gz. collect_report first reads the
 * secrets, then collects the parts, and only at the end scrubs and shortens them all in one loop,
 * so a new part has to be added before that loop. A part that cannot be collected does not stop
 * the others: its reason is listed in the README. write_report turns the parts that have content
 * into archive entries and writes the file.
 */
#include "cli/report.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "docker/commands.h"
#include "operate/status.h"
#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/tar_writer.h"
#include "survey/record.h"
#include "tools/tmux.h"
#include "worker/compose_file.h"
#include "worker/host_record.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

constexpr const char* kMasked = "[MASKED]";

// The Base64 characters that depend on the secret alone when it starts
// `lead` bytes into a group of three: characters whose six bits all fall
// inside the secret's bits.
std::string base64_core(const std::string& secret, size_t lead) {
  // The zero bytes in front shift the secret to its place in the group, and the three behind keep
  // "=" padding away from its characters.
  const std::string encoded = encode_base64(std::string(lead, '\0') + secret + std::string(3, '\0'));
  const size_t first_bit = 8 * lead, end_bit = 8 * (lead + secret.size());
  // Rounds the start up and the end down to whole characters. A secret of 4 bytes with lead 1
  // covers bits 8 to 40, so first is 2 and end is 6: four characters. One byte with lead 1 gives 2
  // and 2, hence no characters at all.
  const size_t first = (first_bit + 5) / 6, end = end_bit / 6;
  return end > first ? encoded.substr(first, end - first) : std::string();
}

// A "/" becomes %2F or %2f, and a blank %20 or "+"; secret_forms asks for all four combinations,
// since different programs write them differently. The loop variable is unsigned so that bytes
// above 127 give valid arguments and indexes.
std::string url_encode(const std::string& text, bool upper, bool plus_for_blank) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Standard error follows standard output under its own heading, with a line feed put in between
// only where the output does not end with one.
std::string run_text(const RunResult& r) {
  std::string text = r.out;
  if (!r.err.empty())
    text += (text.empty() || text.back() == '\n' ? "" : "\n") + std::string("--- stderr ---\n") + r.err;
  return text;
}

}  // namespace

std::vector<std::string> secret_forms(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  auto add = [&](const std::string& f) {
    // Drops repeats, which are common: for a secret of plain letters and digits the URL forms all
    // equal the secret itself.
    if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(f);
  };
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    add(s);
    add(url_encode(s, true, false));
    add(url_encode(s, false, false));
    add(url_encode(s, true, true));
    add(url_encode(s, false, true));
    add(encode_base64(s));
    // Covers a secret inside a longer Base64 text, where its position in the groups of three
    // decides the characters. Behind "bob:", four bytes long, it starts with lead 1.
    for (size_t lead = 0; lead < 3; ++lead) add(base64_core(s, lead));
  }
  // Longest first, because scrub applies the forms in order. With "abc" before "abcdef", the text
  // "abcdef" would become "[MASKED]def" and keep part of the longer secret.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

std::string scrub(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& f : forms) {
    if (f.empty()) continue;
    // The search goes on behind the inserted mark, so a form that happens to occur inside the mark
    // itself cannot make this loop run forever.
    for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + std::strlen(kMasked)))
      text.replace(at, f.size(), kMasked);
  }
  return text;
}

// Keeps the beginning of the text. The note comes on top, so a shortened text ends up somewhat
// longer than limit.
std::string cap_member(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  const size_t cut = text.size() - limit;
  text.resize(limit);
  text += "\n[cut here: " + std::to_string(cut) + " more bytes left out]\n";
  return text;
}

std::vector<std::string> registry_secrets(const std::string& config_json) {
  std::vector<std::string> out;
  // With exceptions turned off, text that is not JSON gives a value that is no object, and the
  // result is empty.
  const nlohmann::json doc = nlohmann::json::parse(config_json, nullptr, false);
  if (!doc.is_object()) return out;
  auto auths = doc.find("auths");
  if (auths == doc.end() || !auths->is_object()) return out;
  for (const auto& [registry, entry] : auths->items()) {
    if (!entry.is_object()) continue;
    for (const char* key : {"auth", "password", "identitytoken", "registrytoken"}) {
      auto v = entry.find(key);
      if (v == entry.end() || !v->is_string()) continue;
      const std::string value = v->get<std::string>();
      out.push_back(value);
      if (std::string(key) != "auth") continue;
      // An auth entry is the Base64 of user:password. For "bob:pw" this adds "bob:pw" and "pw" to
      // the encoded text, as each can turn up alone. The split is at the first colon, so a
      // password may contain more.
      if (std::optional<std::string> decoded = decode_base64(value)) {
        out.push_back(*decoded);
        if (const size_t colon = decoded->find(':'); colon != std::string::npos)
          out.push_back(decoded->substr(colon + 1));
      }
    }
  }
  return out;
}

std::vector<ReportPart> collect_report(Context& ctx, const WorkerPaths& paths, const std::string& version,
                                       const check::TaskRunner& run_tasks) {
  std::vector<ReportPart> parts;
  // Content and failure may both be set, for a command that failed but printed something. A part
  // without content gets no file in the archive, just its line in the README.
  auto add = [&](std::string name, std::optional<std::string> content, std::string failure = "") {
    parts.push_back({.name = std::move(name), .content = std::move(content), .failure = std::move(failure)});
  };
  // Every run has the probes' time limit, or its own where it has one.
  auto run = [&](std::string name, RunSpec spec, bool cwd_work_dir = false) {
    // With its input closed, a program cannot sit waiting for someone to type.
    spec.input = Input::Closed;
    spec.timeout =
        std::min<std::chrono::milliseconds>(spec.timeout.value_or(check::kProbeLimit), check::kProbeLimit);
    if (cwd_work_dir) spec.cwd = paths.work_dir.string();
    const RunResult r = ctx.runner.run(spec);
    if (r.ok()) return add(std::move(name), run_text(r));
    std::string failure = run_failure_text(spec, r);
    // What the program said is worth keeping even when it failed.
    if (r.started && !r.timed_out) return add(std::move(name), run_text(r), failure);
    add(std::move(name), std::nullopt, failure);
  };
  // Used only to look for secrets, so a file that cannot be read simply yields none; worker_part
  // below records the reason for files that are parts themselves.
  auto worker_file = [&](const fs::path& path) -> std::optional<std::string> {
    try {
      return read_file_no_link(path);
    } catch (const Error&) {
      return std::nullopt;
    }
  };

  // The secrets: the hardware token of .env, the registry credentials of
  // the worker's and the user's Docker configuration.
  std::vector<std::string> secrets;
  std::optional<std::string> token;
  const std::optional<std::string> env_text = worker_file(paths.config_file);
  if (env_text) {
    const SettingsMap settings = parse_env_text(*env_text);
    if (auto t = settings.find(kHwTokenKey); t != settings.end() && !t->second.empty()) {
      token = t->second;
      secrets.push_back(t->second);
    }
  }
  // Without HOME the second path falls under /nonexistent, and a file that cannot be read adds no
  // secrets.
  for (const fs::path& config :
       {paths.docker_config(),
        fs::path(ctx.env.get("HOME").value_or("/nonexistent")) / kDockerClientDir / kDockerConfigFile})
    if (const std::optional<std::string> text = worker_file(config))
      for (std::string& s : registry_secrets(*text)) secrets.push_back(std::move(s));

  try {
    add("status.json",
        status_json(collect_worker_status(ctx, paths, StatusView::Json)).dump(2, ' ', true) + "\n");
  } catch (const Error& e) {
    add("status.json", std::nullopt, e.what());
  }
  try {
    add("check.json",
        check::check_json(check::run_checks(ctx, paths, {}, run_tasks)).dump(2, ' ', true) + "\n");
  } catch (const Error& e) {
    add("check.json", std::nullopt, e.what());
  }
  add("version.txt", version + "\n");
  run("docker_version.txt", {.argv = docker::versions()});
  run("docker_info.txt", {.argv = docker::daemon_report()});
  // Runs in the worker directory, since Compose looks for its project file from the current
  // directory by default.
  run("docker_compose_ps.txt", {.argv = docker::compose_ps()}, true);
  for (const std::string& container : docker::worker_containers())
    run("logs/" + container + ".txt", {.argv = docker::logs(container, kReportLogLines)});
  run(std::string("logs/") + tmux::kSession + "_pane.txt", tmux::capture_pane(kReportLogLines));

  // In the settings and compose files the token is replaced by its mask_token form instead of the
  // general mark. This has to happen before the final scrub, which would otherwise replace the
  // whole token first.
  const std::string shown = token ? mask_token(*token) : std::string();
  auto masked = [&](std::string text) {
    if (token)
      for (size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at + shown.size()))
        text.replace(at, token->size(), shown);
    return text;
  };
  auto worker_part = [&](const std::string& name, const fs::path& path) {
    try {
      add(name, masked(read_file_no_link(path)));
    } catch (const Error& e) {
      add(name, std::nullopt, e.what());
    }
  };
  worker_part("env.txt", paths.config_file);
  worker_part(kComposeFile, paths.work_dir / kComposeFile);
  {
    const fs::path info = paths.work_dir / kSystemInfoDir / kSystemInfoFile;
    try {
      nlohmann::ordered_json doc = nlohmann::ordered_json::parse(read_file_no_link(info));
      // The token's entry is removed altogether; the ordered JSON type keeps the other keys in the
      // order of the file.
      if (doc.is_object()) doc.erase("hw_token");
      add(kSystemInfoFile, doc.dump(2, ' ', true) + "\n");
    } catch (const Error& e) {
      add(kSystemInfoFile, std::nullopt, e.what());
    } catch (const nlohmann::json::exception&) {
      // A fixed text, because the parser's own message can quote pieces of the file.
      add(kSystemInfoFile, std::nullopt, info.string() + " is not valid JSON");
    }
  }
  auto host_file = [&](const std::string& name, const std::string& path) {
    if (std::optional<std::string> text = ctx.sysfiles.read(path)) return add(name, std::move(*text));
    add(name, std::nullopt, "Cannot read " + path);
  };
  host_file("daemon.json", host_record::kDaemonJson);
  run("uname.txt", {.argv = {"uname", "-a"}});
  host_file("os-release", "/etc/os-release");
  const auto [soft, hard] = ctx.host.get_nofile();
  add("nofile.txt",
      "open files (soft): " + std::to_string(soft) + "\nopen files (hard): " + std::to_string(hard) + "\n");

  const std::vector<std::string> forms = secret_forms(secrets);
  std::string readme = "Support bundle of fennrow_cli " + version +
                       ".\nSecrets the tool knows of are replaced by " + kMasked +
                       "; the hardware token is masked in the settings.\n";
  std::string missing;
  for (ReportPart& p : parts) {
    // Scrubbing comes before capping: a secret cut in two at the limit would no longer match any
    // form, and its first half would stay in the text.
    if (p.content) p.content = cap_member(scrub(std::move(*p.content), forms));
    // Failure texts end up in the README, so they are scrubbed too.
    p.failure = scrub(std::move(p.failure), forms);
    if (!p.failure.empty()) missing += p.name + ": " + p.failure + "\n";
  }
  readme += missing.empty() ? "Every part was collected.\n"
                            : "Parts not collected, or collected in part:\n" + missing;
  // Inserted after the loop, because its text depends on which parts failed; it becomes the first
  // entry of the archive.
  parts.insert(parts.begin(), {.name = "README.txt", .content = readme, .failure = ""});
  return parts;
}

int write_report(Context& ctx, const WorkerPaths& paths, const ReportOptions& options,
                 const check::TaskRunner& run_tasks) {
  // Read once, so the file name and the time stored in the archive agree.
  const std::time_t now = std::chrono::system_clock::to_time_t(ctx.clock.now());
  fs::path target = options.output.value_or(fs::path());
  if (!options.output) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The finished name has 38 characters for a four-digit year, so it fits with room to spare.
    char name[64];
    std::strftime(name, sizeof name, "fennrow_report-%Y%m%dT%H%M%SZ.tar.gz", &utc);
    target = paths.work_dir / name;
  }
  std::vector<TarEntry> entries;
  // The common directory prefix makes the bundle unpack into one directory.
  for (ReportPart& p : collect_report(ctx, paths, options.version, run_tasks))
    if (p.content) entries.push_back({.name = "fennrow_report/" + p.name, .data = std::move(*p.content)});
  try {
    write_new_file(target, make_tar_gz(entries, now), 0600);
  } catch (const Error& e) {
    throw exit_with(1, {std::string("❌ Cannot write the support bundle: ") + e.what()});
  }
  ctx.console.line("✅ Support bundle written; attach this file to the ticket:");
  // Shown as an absolute path, so a relative --output can be found from anywhere.
  ctx.console.line(fs::absolute(target).string());
  return 0;
}

}  // namespace fennrow
