// Stand-in while the libusb backend is not built: no real USB at all.
#include "Backend.h"

namespace brelk::platform {
std::unique_ptr<Backend> MakeLibusbBackend() {
  class None final : public Backend {
    void Start(HotplugSink *) override {}
  };
  return std::make_unique<None>();
}
}  // namespace brelk::platform
