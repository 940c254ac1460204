#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/http.h"

namespace fennrow {

namespace {
class PendingHttpClient : public HttpClient {
 public:
  HttpResponse get(const HttpRequest&) override { throw Error("the HTTPS client is not built yet"); }
};
}  // namespace

std::unique_ptr<HttpClient> make_real_http_client(Environment&) { return std::make_unique<PendingHttpClient>(); }

}  // namespace fennrow
