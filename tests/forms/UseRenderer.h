// The renderer of the control model for a test's scope.
#pragma once
#include "platform/forms/Renderer.h"

class TUseRenderer {
 public:
  explicit TUseRenderer(platform::forms::TRenderer& renderer) { platform::forms::SetRenderer(&renderer); }
  ~TUseRenderer() { platform::forms::SetRenderer(nullptr); }
};
