// Runs the prompt library step once with the real seams (libcurl client,
// files) and prints its wall time and the process's peak resident memory.
//
//   FENNROW_CONTENT_URL=https://127.0.0.1:PORT SSL_CERT_FILE=ca.pem bench_prompt_library_bench DIR
//
// The step's own lines go to standard output as in `configure`; the figures
// follow as "wall_seconds=S peak_rss_kib=K". bench/prompt_library_bench.sh
// drives it against a local HTTPS server and compares with curl and tar.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "configure/stages.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "platform/tcp.h"
#include "prompt_library/prompt_library.h"
#include "worker/services.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  using namespace fennrow;
  RealProcessRunner runner;
  StdConsole console;
  RealEnvironment env;
  auto http = make_real_http_client(env);
  RealClock clock;
  RealSystemFiles sysfiles;
  RealHostOs host;
  RealNetwork net;
  Context ctx{runner, console, *http, env, clock, sysfiles, host, net};

  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  try {
    status = run_command(console, [&] {
      download_prompt_library(ctx, argv[1], prompt_library_url(service_setting(env, "FENNROW_CONTENT_URL")));
    });
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("wall_seconds=%.3f peak_rss_kib=%ld\n", seconds, usage.ru_maxrss);
  return status;
}
