// Not built yet: fails clearly instead of pretending success.
#include "configure/stages.h"
#include "platform/errors.h"

namespace fennrow {

void download_prompt_library(Context&, const std::filesystem::path&) { throw Error("the prompt library download is not built yet"); }

}  // namespace fennrow
