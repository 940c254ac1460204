#include "platform/http.h"

#include <strings.h>

namespace fennrow {

const std::string* HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return &v;
  return nullptr;
}

}  // namespace fennrow
