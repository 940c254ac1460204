#include "worker/public_address.h"

#include <chrono>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/errors.h"
#include "worker/ip_address.h"

namespace fennrow {

namespace {

constexpr std::string_view kIpError = "Error detecting IP address: ";
constexpr std::chrono::seconds kIpEchoLimit{5};

std::string trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

/// A short, printable, one-line view of an answer for the error line.
std::string excerpt(std::string_view text) {
  constexpr size_t kMax = 40;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  if (text.size() > kMax) out += "...";
  return "\"" + out + "\"";
}

}  // namespace

std::string get_real_ip_address(Context& ctx) {
  try {
    std::string base = service_setting(ctx.env, "FENNROW_IP_ECHO_URL");
    HttpRequest request;
    request.url = base.ends_with('/') ? base : base + "/";
    request.connect_timeout = kIpEchoLimit;
    request.idle_timeout = kIpEchoLimit;
    // The answer's status plays no part: only its body counts.
    HttpResponse response = ctx.http.get(request);
    std::string text = trim_blanks(response.body);
    if (text.empty()) throw Error("the IP-echo service answered with an empty text");
    if (!is_ip_address(text))
      throw Error("the IP-echo service did not answer with one IP address: " + excerpt(text));
    return text;
  } catch (const Error& e) {
    ctx.console.line(std::string(kIpError) + e.what());
    throw ExitRequest{1};
  }
}

}  // namespace fennrow
