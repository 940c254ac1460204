// Times program starts: runs each command line many times, interleaved
// (one run of each in turn), and prints for each one the median, 10th and
// 90th percentile of the wall-clock time from spawn to exit, and the median
// CPU time (user + system) of the program and the children it waited for,
// in milliseconds, and how far each median lies above the first command's
// (the reference). On a busy machine the CPU time is the steadier figure.
//
//   spawn_timer RUNS LABEL DIR PROGRAM ARGS... [::: LABEL DIR PROGRAM ARGS...]...
//
// Each command runs in DIR with the caller's environment, standard input
// from /dev/null and its output discarded. Ten unrecorded warm-up rounds
// come first. A command that exits non-zero is reported and ends the
// measurement: a figure of a failing run would mean nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string label;
  std::string dir;
  std::vector<char*> argv;
  std::vector<double> ms;      // wall clock
  std::vector<double> cpu_ms;  // user + system
};

struct Sample {
  double wall_ms;
  double cpu_ms;
};

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

Sample run_once(const Command& c) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, c.dir.c_str());
  const double start = now_ms();
  pid_t pid;
  int rc = posix_spawn(&pid, c.argv[0], &fa, nullptr, c.argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "%s: cannot start %s: %s\n", c.label.c_str(), c.argv[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const double elapsed = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: exited with status %d\n", c.label.c_str(),
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::exit(1);
  }
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return {.wall_ms = elapsed, .cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s RUNS LABEL DIR PROGRAM ARGS... [::: LABEL DIR PROGRAM ARGS...]...\n",
                 argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs < 1) {
    std::fprintf(stderr, "RUNS must be a positive number, not '%s'\n", argv[1]);
    return 2;
  }
  std::vector<Command> commands;
  for (int i = 2; i < argc;) {
    if (argc - i < 3) {
      std::fprintf(stderr, "each command needs LABEL DIR PROGRAM\n");
      return 2;
    }
    Command c{.label = argv[i], .dir = argv[i + 1], .argv = {}, .ms = {}, .cpu_ms = {}};
    i += 2;
    while (i < argc && std::strcmp(argv[i], ":::") != 0) c.argv.push_back(argv[i++]);
    c.argv.push_back(nullptr);
    if (i < argc) ++i;
    commands.push_back(std::move(c));
  }
  for (int round = 0; round < 10; ++round)
    for (const Command& c : commands) run_once(c);
  for (int round = 0; round < runs; ++round)
    for (Command& c : commands) {
      Sample s = run_once(c);
      c.ms.push_back(s.wall_ms);
      c.cpu_ms.push_back(s.cpu_ms);
    }
  std::printf("%d interleaved runs of each (after 10 warm-up rounds)\n", runs);
  std::printf("%-32s %9s %9s %9s %10s %11s %10s\n", "command", "median", "p10", "p90", "vs first",
              "CPU median", "vs first");
  const double ref = percentile(commands[0].ms, 0.5);
  const double ref_cpu = percentile(commands[0].cpu_ms, 0.5);
  for (const Command& c : commands) {
    const double median = percentile(c.ms, 0.5);
    const double cpu = percentile(c.cpu_ms, 0.5);
    std::printf("%-32s %7.2fms %7.2fms %7.2fms %+8.2fms %9.2fms %+8.2fms\n", c.label.c_str(), median,
                percentile(c.ms, 0.1), percentile(c.ms, 0.9), median - ref, cpu, cpu - ref_cpu);
  }
  return 0;
}
