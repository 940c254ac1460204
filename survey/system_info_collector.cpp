/*
 * Asks short system programs and the host interface for facts and builds ordered JSON records from
 * the answers. The programs are started through run_probe, which keeps "no answer" (an empty
 * optional) apart from an Error. The record builders turn a missing answer into a fallback value.
 * They catch an Error and put placeholders or an error member in the record instead. Fallback
 * forms probe the host again, so an Error thrown while one is being built reaches the caller.
 */
#include "survey/system_info_collector.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "survey/lscpu.h"
#include "survey/os_release.h"
#include "survey/text.h"

namespace fennrow {

namespace {

constexpr const char* kUnknown = "Unknown";

/// A count the system gave, when it gave one that is not 0.
std::optional<long long> nonzero(std::optional<long> n) {
  // A count of 0 is dropped as well, so the value_or(1) of the callers turns it into 1.
  if (!n || *n == 0) return std::nullopt;
  return *n;
}

}  // namespace

// ---- Probe runner -----------------------------------------------------------

std::optional<std::string> SystemInfoCollector::run_probe(const std::string& command) {
  // The split knows no quotes, so an argument that contains a blank cannot be passed this way.
  std::vector<std::string> argv = split_words(command);
  if (argv.empty()) throw Error("empty probe command");
  // Must be read before argv is moved into spec; it selects the longer limit there.
  const bool privileged = argv[0] == "sudo";
  const RunSpec spec{.argv = std::move(argv),
                     .input = Input::Inherit,  // sudo may ask for a password on the terminal
                     .out = Output::Capture,
                     .err = Output::Discard,
                     .timeout = privileged ? limits_.privileged : limits_.plain};
  RunResult r = ctx_.runner.run(spec);
  if (!r.started) {
    // A program that is not installed is an ordinary "no answer"; another start failure, such as
    // EACCES, is thrown.
    if (r.start_errno == ENOENT) return std::nullopt;
    throw Error(run_failure_text(spec, r));
  }
  // Whatever a failing program printed before it ended is dropped.
  if (!r.ok()) return std::nullopt;
  require_utf8(r.out, "the output of '" + command + "'");
  // Output of nothing but whitespace gives an empty string, not an empty optional, so callers test
  // for both.
  return strip(r.out);
}

bool SystemInfoCollector::command_exists(const std::string& command) {
  // Only the exit status counts: a successful run holds a value even when it printed nothing.
  return run_probe("which " + command).has_value();
}

// ---- Host facts -------------------------------------------------------------

std::string SystemInfoCollector::processor_type() {
  try {
    auto answer = run_probe("uname -p");
    if (!answer || *answer == "unknown") return "";
    return *answer;
  } catch (const Error&) {
    return "";  // a uname that cannot run gives no answer
  }
}

std::string SystemInfoCollector::word_size() { return std::to_string(ctx_.host.word_size_bits()) + "bit"; }

// With Linux, 6.1.0, x86_64, the processor type x86_64 and a library named glibc at 2.36, the
// result is "Linux-6.1.0-x86_64-with-glibc2.36": the processor type is left out because it repeats
// the machine.
std::string SystemInfoCollector::platform_description() {
  const UnameInfo u = ctx_.host.uname();
  const std::string processor = processor_type();
  const auto [libc_name, libc_version] = ctx_.host.libc_version();
  std::vector<std::string> parts = {u.sysname, u.release, u.machine};
  if (!processor.empty() && processor != u.machine) parts.push_back(processor);
  if (!(libc_name + libc_version).empty()) {
    parts.push_back("with");
    parts.push_back(libc_name + libc_version);
  }
  std::string text;
  for (const auto& p : parts) {
    // An empty part adds no dash: without a release the text starts "Linux-x86_64", not
    // "Linux--x86_64".
    if (p.empty()) continue;
    if (!text.empty()) text += '-';
    text += p;
  }
  for (char& c : text)
    if (c == ' ') c = '_';
  return text;
}

// ---- System model -----------------------------------------------------------

Record SystemInfoCollector::get_system_model() {
  auto ask = [this](const std::string& command) {
    auto answer = run_probe(command);
    std::string value = answer && !answer->empty() ? *answer : kUnknown;
    // Removing commas can uncover a blank at the end, hence the second strip: "Acme Inc ," becomes
    // "Acme Inc " and then "Acme Inc".
    std::erase(value, ',');
    return strip(value);
  };
  std::string manufacturer, product_name;
  try {
    manufacturer = ask("sudo dmidecode -s system-manufacturer");
    product_name = ask("sudo dmidecode -s system-product-name");
  } catch (const Error&) {
    // An Error from the second probe also discards the manufacturer already read, whereas a probe
    // without an answer makes only its own value unknown.
    manufacturer = product_name = kUnknown;
  }
  Record r = Record::object();
  r["manufacturer"] = manufacturer;
  r["product_name"] = product_name;
  return r;
}

// ---- Operating system -------------------------------------------------------

Record SystemInfoCollector::get_os_info() {
  try {
    std::optional<std::string> pretty_name;
    // A missing file is no error and leads to the composed description; one that exists but cannot
    // be read, or is not UTF-8, leads to the failure form.
    if (ctx_.sysfiles.exists(kOsReleasePath)) {
      auto text = ctx_.sysfiles.read(kOsReleasePath);
      if (!text) throw Error(std::string("cannot read ") + kOsReleasePath);
      require_utf8(*text, kOsReleasePath);
      auto values = parse_os_release(*text);
      if (auto it = values.find("PRETTY_NAME"); it != values.end()) pretty_name = it->second;
    }
    const UnameInfo u = ctx_.host.uname();
    Record r = Record::object();
    r["system"] = u.sysname;
    r["release"] = u.release;
    r["description"] = pretty_name ? *pretty_name : platform_description();
    r["architecture"] = word_size();
    r["machine"] = u.machine;
    r["kernel"] = u.release;
    return r;
  } catch (const Error& e) {
    // The values of the try block are out of scope here, so the facts are fetched again.
    const UnameInfo u = ctx_.host.uname();
    Record r = Record::object();
    r["system"] = u.sysname;
    r["release"] = u.release;
    r["description"] = platform_description();
    r["architecture"] = word_size();
    r["machine"] = u.machine;
    r["error"] = e.what();
    return r;
  }
}

// ---- Processor --------------------------------------------------------------

Record SystemInfoCollector::get_cpu_info() {
  // Each path that does not return the full record sets this, so the dereference at the end is
  // valid.
  std::optional<std::string> error;
  try {
    auto answer = run_probe("lscpu");
    if (!answer || answer->empty()) {
      // Whatever the cause, the record reports lscpu as having exited 1.
      error = exit_status_text({"lscpu"}, 1);
    } else {
      const LscpuFacts f = parse_lscpu(*answer);
      std::optional<long long> product;
      if (f.cores_per_socket && f.sockets) {
        long long p = 0;
        // 2 sockets of 16 cores give 32. Signed overflow is undefined in C++, so the builtin
        // detects it, and the throw ends in the failure form.
        if (__builtin_mul_overflow(*f.cores_per_socket, *f.sockets, &p))
          throw Error("lscpu reports more cores than can be counted");
        if (p != 0) product = p;
      }
      std::string name = f.model_name.value_or("");
      if (name.empty()) name = processor_type();
      if (name.empty()) name = kUnknown;
      Record r = Record::object();
      r["name"] = name;
      // The product from lscpu comes first, then the host's own count, then 1.
      r["physical_cores"] = product ? *product : nonzero(ctx_.host.physical_cores()).value_or(1);
      r["total_cores"] = nonzero(ctx_.host.logical_cpus()).value_or(1);
      r["sockets"] = f.sockets.value_or(1);
      r["cores_per_socket"] = f.cores_per_socket.value_or(1);
      return r;
    }
  } catch (const Error& e) {
    error = e.what();
  }
  // Built outside the try: a failure while building the failure form goes up.
  return cpu_failure_form(*error);
}

// The core counts still come from the host, but the socket figures are fixed at 1, so they need
// not multiply up: 8 physical cores are reported beside 1 socket with 1 core.
Record SystemInfoCollector::cpu_failure_form(const std::string& error) {
  std::string name = processor_type();
  Record r = Record::object();
  r["name"] = name.empty() ? kUnknown : name;
  r["physical_cores"] = nonzero(ctx_.host.physical_cores()).value_or(1);
  r["total_cores"] = nonzero(ctx_.host.logical_cpus()).value_or(1);
  r["sockets"] = 1;
  r["cores_per_socket"] = 1;
  r["error"] = error;
  return r;
}

}  // namespace fennrow
