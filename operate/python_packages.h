#pragma once

// The Python packages of the host-side scripts (psutil, docker, uvicorn,
// fastapi) come from the distribution: Debian's and Ubuntu's python3-*
// packages, signed by the archive and recommended by this tool's package,
// seen by .venv through --system-site-packages. Nothing is downloaded from
// a package index. Provision checks, with the environment's own
// interpreter, that each module imports from the distribution's directory,
// installs the packages of the ones that do not with apt, checks again, and
// stops with the error block when one still fails.

#include <string>
#include <string_view>
#include <vector>

namespace fennrow {

/// A module the scripts import and the distribution package that ships it.
struct PythonModule {
  const char* module;
  const char* package;
};

/// psutil, docker, uvicorn, fastapi, in that order.
extern const std::vector<PythonModule> kPythonModules;

/// Where Debian and Ubuntu install the modules of their python3-* packages.
inline constexpr std::string_view kDistributionModules = "/usr/lib/python3/dist-packages/";

/// The Python text run as `python -c TEXT MODULE...`: imports each module and
/// prints one line for it, "MODULE<TAB>ok<TAB>FILE" or
/// "MODULE<TAB>failed<TAB>ERROR" (tabs and line ends in the last field
/// escaped).
extern const char* const kModuleCheckScript;

/// Whether a virtual environment's pyvenv.cfg lets it see the system's
/// packages (`include-system-site-packages = true`).
bool venv_sees_system_packages(std::string_view pyvenv_cfg);

/// One module's state as the check found it.
struct ModuleCheck {
  std::string module;
  std::string package;
  bool imported = false;
  std::string detail;  // the file it was loaded from, or the error
};

/// The check's lines read for every module of kPythonModules; a module the
/// output does not name counts as not imported.
std::vector<ModuleCheck> read_module_checks(std::string_view out);

/// The modules that fail: not imported, or loaded from outside
/// kDistributionModules (a copy in .venv, the user's site, /usr/local).
/// One line each, e.g. "psutil: not importable (ModuleNotFoundError: ...)".
std::vector<std::string> module_problems(const std::vector<ModuleCheck>& checks);

/// The packages of the modules that did not import, for apt.
std::vector<std::string> packages_to_install(const std::vector<ModuleCheck>& checks);

/// The console lines that end provision when a package fails its check:
/// the problems, and how to install the packages by hand.
std::vector<std::string> python_packages_error_block(const std::vector<std::string>& problems);

}  // namespace fennrow
