// The check row that runs one container with the accelerators passed in and
// compares what it sees with what the host sees.
#include "check/accelerator_container.h"

#include <sstream>

#include "check/parse.h"
#include "docker/commands.h"
#include "operate/runs.h"
#include "platform/text.h"

namespace fennrow::check {

namespace {

// Blank lines stay in the result as empty strings; a final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.emplace_back(trim(line));
  return out;
}

// At least one digit is required and nothing may follow the digits: from 7, "renderD128" passes,
// while "renderD" and "renderD128x" do not.
bool digits_after(const std::string& s, size_t from) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// Only 1 takes the singular, so zero reads "0 GPUs".
std::string plural(size_t n, const std::string& unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// Advice given along with Ok is dropped, which lets callers pass an empty string there.
Finding item(Result result, std::string detail, std::string advice) {
  return Finding{.result = result,
                 .detail = std::move(detail),
                 .advice = result == Result::Ok ? std::string() : std::move(advice)};
}

}  // namespace

// The container command ends with the very listing that the host command runs, so
// count_accelerators can read both outputs. Change the two together, or the comparison in
// accelerator_in_container loses its meaning.
std::optional<AcceleratorView> accelerator_view(const std::string& type) {
  const std::string image = docker::kProbeImage;
  if (type == "nvidia")
    return AcceleratorView{.host = {"nvidia-smi", "-L"},
                           .container = {"docker", "run", "--rm", "--gpus", "all", image, "nvidia-smi", "-L"},
                           .unit = "GPU"};
  // ls prints /dev/kfd, a file operand, as its full path, but the entries of the directory
  // /dev/dri as bare names. shows_kfd and count_accelerators rely on these two forms.
  if (type == "amd")
    return AcceleratorView{.host = {"ls", "-1", "/dev/kfd", "/dev/dri"},
                           .container = {"docker", "run", "--rm", "--device", "/dev/kfd", "--device",
                                         "/dev/dri", image, "ls", "-1", "/dev/kfd", "/dev/dri"},
                           .unit = "render node"};
  if (type == "habana")
    return AcceleratorView{.host = {"ls", "-1", "/dev/accel"},
                           .container = {"docker", "run", "--rm", "--runtime=habana", "-e",
                                         "HABANA_VISIBLE_DEVICES=all", image, "ls", "-1", "/dev/accel"},
                           .unit = "accelerator node"};
  return std::nullopt;
}

// An unknown type counts nothing and gives 0.
size_t count_accelerators(const std::string& type, const std::string& listing) {
  size_t n = 0;
  for (const std::string& line : lines_of(listing)) {
    // Each comparison adds 0 or 1. For amd, a listing of card0, card1, renderD128 and renderD129
    // counts 2, because only the render nodes are taken. For habana, accel0 counts but a name such
    // as accel_controlD0 does not.
    if (type == "nvidia")
      n += line.starts_with("GPU ") && line.find(':') != std::string::npos;
    else if (type == "amd")
      n += line.starts_with("renderD") && digits_after(line, 7);
    else if (type == "habana")
      n += line.starts_with("accel") && digits_after(line, 5);
  }
  return n;
}

// The whole line has to match, so an error text that merely mentions the path does not count.
bool shows_kfd(const std::string& listing) {
  for (const std::string& line : lines_of(listing))
    if (line == "/dev/kfd") return true;
  return false;
}

// The tests run from specific to general and the first match wins, so their order decides which
// advice is shown when a message holds several of the phrases.
std::string container_advice(const std::string& type, const std::string& e) {
  if (type == "nvidia") {
    // Has to come before the broader nvidia tests below, which would otherwise claim a message
    // that also names nvidia-smi and give the advice for a toolkit already installed.
    if (contains(e, "could not select device driver"))
      return "The NVIDIA Container Toolkit is missing: install nvidia-container-toolkit, run sudo nvidia-ctk "
             "runtime configure --runtime=docker and restart Docker";
    if (contains(e, "nvidia-container-cli") || contains(e, "executable file not found") ||
        contains(e, "nvidia-smi"))
      return "The NVIDIA runtime is not set up for Docker: run sudo nvidia-ctk runtime configure "
             "--runtime=docker (it adds the runtime to /etc/docker/daemon.json) and restart Docker";
  }
  if (type == "habana" && (contains(e, "unknown or invalid runtime") || contains(e, "runtime")))
    return "The habana runtime is not in /etc/docker/daemon.json: install habanalabs-container-runtime, add "
           "it under \"runtimes\" and restart Docker";
  if (type == "amd" && (contains(e, "/dev/kfd") || contains(e, "/dev/dri") || contains(e, "no such file")))
    return "The host has no /dev/kfd or /dev/dri: install the amdgpu driver (amdgpu-dkms) and let this user "
           "use the devices (groups render and video)";
  // Reached only when no vendor test matched.
  if (contains(e, "Unable to find image") || contains(e, "No such image") || contains(e, "pull access"))
    return "The probe image " + std::string(docker::kProbeImage) +
           " is not present: docker pull it (configure's limit probe uses the same image)";
  return "Check that Docker runs containers with the " + type +
         " devices: its container toolkit or runtime, and /etc/docker/daemon.json";
}

// Asks the host first, because a container's count means nothing without a figure to compare it
// with. The container is started only when the host shows at least one accelerator.
Finding accelerator_in_container(Context& ctx, const WorkerPaths& paths,
                                 const std::optional<std::string>& type, const std::string& source) {
  if (!type)
    return item(Result::Warning, "accelerator type unknown (no option, no survey)",
                "Pass --accelerator_type nvidia, amd, habana or cpu");
  std::optional<AcceleratorView> view = accelerator_view(*type);
  // Types without a view, such as cpu, need no container run.
  if (!view) return item(Result::Ok, "none needed for " + *type + " (" + source + ")", "");

  const RunSpec host = bounded_run(paths, view->host, kProbeLimit);
  RunResult on_host = ctx.runner.run(host);
  // ls exits 2 when one of several operands is missing and still lists the rest.
  const bool listed = on_host.started && !on_host.timed_out && on_host.signal == 0;
  // A run that did not start, timed out or was killed counts as 0, whatever it printed before.
  const size_t host_count = listed ? count_accelerators(*type, on_host.out) : 0;
  // An amd host needs /dev/kfd besides its render nodes. When the listing worked but showed too
  // little, the row names the command; otherwise it tells how the run failed.
  if (!listed || host_count == 0 || (*type == "amd" && !shows_kfd(on_host.out)))
    return item(Result::Failed,
                "the host shows no " + view->unit + " (" +
                    (listed ? join_argv(view->host) : failed_run_text(host, on_host, Complaint::FirstLine)) +
                    "; " + *type + " from " + source + ")",
                "Install the " + *type + " driver first: the host itself must show its accelerators");

  const RunSpec inside = bounded_run(paths, view->container, kProbeLimit);
  RunResult in_container = ctx.runner.run(inside);
  // Tested before the output is counted, since a run cut short may have printed part of its list.
  // It also gets its own advice, about the image and the daemon.
  if (in_container.timed_out)
    return item(Result::Failed, failed_run_text(inside, in_container, Complaint::FirstLine),
                "Check that the image " + std::string(docker::kProbeImage) +
                    " is present and that the Docker daemon starts containers promptly");
  // The exit status plays no part in the count: ls can fail on one operand and still list the
  // others.
  const size_t seen =
      in_container.started && in_container.signal == 0 ? count_accelerators(*type, in_container.out) : 0;
  const bool kfd_ok = *type != "amd" || shows_kfd(in_container.out);
  // A non-zero exit alone fails only nvidia. An amd container that lists renderD128 but lacks
  // /dev/kfd goes on to the comparison below, whose text says exactly that.
  if (seen == 0 || !in_container.started || (!in_container.ok() && *type == "nvidia"))
    return item(Result::Failed, failed_run_text(inside, in_container, Complaint::FirstLine),
                container_advice(*type, in_container.err + "\n" + in_container.start_error));
  // With 7 of 8 devices visible this reads "a container sees 7 of the host's 8 GPUs".
  const std::string counts = "a container sees " + std::to_string(seen) + " of the host's " +
                             plural(host_count, view->unit) + (kfd_ok ? "" : ", and no /dev/kfd");
  // Any difference fails the row, also a container that sees more than the host.
  if (seen != host_count || !kfd_ok)
    return item(
        Result::Failed, counts,
        "The counts differ: check the device options Docker is given (" +
            std::string(*type == "nvidia" ? "NVIDIA_VISIBLE_DEVICES, " : "") +
            "the container runtime's settings in /etc/docker/daemon.json) and the device permissions");
  return item(Result::Ok, counts + " (" + *type + " from " + source + ")", "");
}

}  // namespace fennrow::check
