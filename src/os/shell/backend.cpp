#include "os/shell/backend.h"

#include "os/shell/app.h"
#include "os/shell/headless/backend.h"

namespace vedur::os::shell {

std::unique_ptr<Backend> make_backend(const BackendOptions& options) {
  return std::make_unique<headless::HeadlessBackend>(options);
}

}  // namespace vedur::os::shell
