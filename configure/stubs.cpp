// Stages not built yet: each fails clearly instead of pretending success.
// Each stage's own file replaces its entry here when it lands.
#include "configure/stages.h"
#include "platform/errors.h"

namespace fennrow {

// Throws a plain Error, not the ExitRequest that stages.h reserves for a stage that ends the run
// with its own lines.
void setup_ulimits(Context&) { throw Error("the open-files limit stage is not built yet"); }
// An empty optional already means that no limit could be read, so throwing keeps an unbuilt probe
// apart from that result.
std::optional<long long> get_docker_nofile(Context&) { throw Error("the container limit probe is not built yet"); }
// Returning false would read as Docker not being usable, an answer a caller may act on; throwing
// gives no answer at all.
bool check_docker_installed(Context&) { throw Error("the Docker check is not built yet"); }
void install_docker(Context&) { throw Error("the Docker installation is not built yet"); }
std::string get_real_ip_address(Context&) { throw Error("the public address lookup is not built yet"); }
void setup_docker_config(Context&, const WorkerPaths&) { throw Error("the Docker client configuration copy is not built yet"); }
void login_to_docker(Context&, const WorkerPaths&) { throw Error("the registry login is not built yet"); }
void create_worker_files(Context&, const WorkerPaths&, const TemplateSettings&) { throw Error("worker file staging is not built yet"); }
void extract_worker_files(Context&, const WorkerPaths&) { throw Error("worker file staging is not built yet"); }
void download_prompt_library(Context&, const std::filesystem::path&) { throw Error("the prompt library download is not built yet"); }
// The parameter types must match the declaration in stages.h: a different list would define a
// separate overload.
void configure_worker(Context&, const WorkerPaths&, SystemInfoCollector&, const std::string&, const std::string&,
                      const std::string&) {
  throw Error("configure is not built yet");
}

}  // namespace fennrow
