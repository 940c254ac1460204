// Not built yet: fails clearly instead of pretending success.
#include "configure/stages.h"
#include "platform/errors.h"

namespace fennrow {

std::string get_real_ip_address(Context&) { throw Error("the public address lookup is not built yet"); }

}  // namespace fennrow
