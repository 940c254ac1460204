/*
 * Holds the module table and the Python probe, and turns what the probe prints into verdicts. The
 * output of kModuleCheckScript goes through read_module_checks, which yields one ModuleCheck per
 * table entry. module_problems and packages_to_install then judge that same list by different
 * rules, and python_packages_error_block wraps the problems for the console. Nothing here runs a
 * program, so the caller runs the script and passes on its output.
 */
#include "operate/python_packages.h"

#include <cctype>

#include "platform/console.h"
#include "platform/text.h"

namespace fennrow {

const std::vector<PythonModule> kPythonModules = {
    {"psutil", "python3-psutil"},
    {"docker", "python3-docker"},
    {"uvicorn", "python3-uvicorn"},
    {"fastapi", "python3-fastapi"},
};

// BaseException is caught so that a module that calls sys.exit while importing still gets its line
// and the later modules are still tried. Backslashes are escaped first; done last, that step would
// double the ones added for tabs and line ends.
const char* const kModuleCheckScript = R"PY(import importlib, sys
def clean(text):
    return str(text).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")
for name in sys.argv[1:]:
    try:
        module = importlib.import_module(name)
        print(name, "ok", clean(getattr(module, "__file__", None) or ""), sep="\t")
    except BaseException as e:
        print(name, "failed", clean(type(e).__name__ + ": " + str(e)), sep="\t")
)PY";

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool venv_sees_system_packages(std::string_view pyvenv_cfg) {
  bool sees = false;
  while (!pyvenv_cfg.empty()) {
    const size_t nl = pyvenv_cfg.find('\n');
    const std::string_view line = pyvenv_cfg.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 on a last line without a line end, and the
    // loop would never finish.
    pyvenv_cfg.remove_prefix(nl == std::string_view::npos ? pyvenv_cfg.size() : nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Key and value are compared without regard to case or surrounding blanks, and a later line
    // overrides an earlier one.
    if (lower(trim(line.substr(0, eq))) == "include-system-site-packages")
      sees = lower(trim(line.substr(eq + 1))) == "true";
  }
  return sees;
}

std::vector<ModuleCheck> read_module_checks(std::string_view out) {
  std::vector<ModuleCheck> checks;
  // Each module starts as failed, so a probe that crashes or prints nothing can't pass for
  // success.
  for (const PythonModule& m : kPythonModules)
    checks.push_back({m.module, m.package, false, "the check did not report it"});
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    const size_t t1 = line.find('\t');
    const size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    // Lines with fewer than two tabs are skipped, such as text a module prints while it is
    // imported.
    if (t2 == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, t1);
    const std::string_view state = line.substr(t1 + 1, t2 - t1 - 1);
    for (ModuleCheck& c : checks) {
      if (c.module != name) continue;
      c.imported = state == "ok";
      c.detail = std::string(line.substr(t2 + 1));
    }
  }
  return checks;
}

std::vector<std::string> module_problems(const std::vector<ModuleCheck>& checks) {
  std::vector<std::string> problems;
  for (const ModuleCheck& c : checks) {
    if (!c.imported)
      problems.push_back(c.module + ": not importable (" + c.detail + ")");
    else if (c.detail.rfind(kDistributionModules, 0) != 0 || c.detail.find("/../") != std::string::npos)
      problems.push_back(c.module + ": loaded from " + (c.detail.empty() ? "an unknown place" : c.detail) +
                         ", not from the distribution's " + c.package);
  }
  return problems;
}

std::vector<std::string> packages_to_install(const std::vector<ModuleCheck>& checks) {
  std::vector<std::string> packages;
  // A module loaded from the wrong place is left out here although module_problems reports it.
  for (const ModuleCheck& c : checks)
    if (!c.imported) packages.push_back(c.package);
  return packages;
}

std::vector<std::string> python_packages_error_block(const std::vector<std::string>& problems) {
  std::string all;
  // Names the packages of the whole table, not just those of the failed modules.
  for (const PythonModule& m : kPythonModules) all += std::string(" ") + m.package;
  std::vector<std::string> lines = {"", rule(60),
                                    "ERROR: The Python packages of the K3s manager failed their check:"};
  for (const std::string& p : problems) lines.push_back("   " + p);
  lines.insert(lines.end(), {"", "Please install them from the distribution by running:",
                             "  sudo apt update && sudo apt install" + all, "",
                             "Then re-run fennrow_cli provision", rule(60)});
  return lines;
}

}  // namespace fennrow
