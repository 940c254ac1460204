#include "worker/public_address.h"

#include <chrono>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "worker/ip_address.h"
#include "worker/services.h"

namespace fennrow {

namespace {

constexpr std::chrono::seconds kIpEchoLimit{5};
// A trickle of data must not keep the lookup alive, and an address fits in a
// few dozen bytes: the whole exchange and the answer's size are capped too.
constexpr std::chrono::seconds kIpEchoWholeLimit{30};
constexpr size_t kIpEchoMaxAnswer = 4 * 1024;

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
  std::string base = service_setting(ctx.env, "FENNROW_IP_ECHO_URL");
  HttpRequest request;
  request.url = base.ends_with('/') ? base : base + "/";
  request.connect_timeout = kIpEchoLimit;
  request.idle_timeout = kIpEchoLimit;
  request.total_timeout = kIpEchoWholeLimit;
  request.max_body_bytes = kIpEchoMaxAnswer;
  // The answer's status plays no part: only its body counts.
  HttpResponse response = ctx.http.get(request);
  const std::string text(trim(response.body));
  if (text.empty()) throw Error("the IP-echo service answered with an empty text");
  if (!is_ip_address(text))
    throw Error("the IP-echo service did not answer with one IP address: " + excerpt(text));
  return text;
}

}  // namespace fennrow
