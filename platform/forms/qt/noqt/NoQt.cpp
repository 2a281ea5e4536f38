// The renderer choice of a build without Qt: always the headless renderer.
#include "platform/forms/Headless.h"
#include "platform/forms/Renderer.h"
#include "platform/forms/qt/QtRenderer.h"

namespace platform::forms {

struct TRendererChoice::THeadless {
  THeadlessRenderer Renderer;
};

TRendererChoice::TRendererChoice(bool windowed) : windowed_(windowed) {}

// Uninstalls the renderer only if it is still the current one, so a renderer set later by someone
// else stays in place. This body runs before headless_ is destroyed, so the global renderer never
// points at a freed object.
TRendererChoice::~TRendererChoice() {
  if (headless_ && &Renderer() == &headless_->Renderer) SetRenderer(nullptr);
}

bool WindowRendererBuilt() { return false; }
bool DisplayUsable() { return false; }
bool WindowRendererWanted() { return false; }

std::unique_ptr<TRendererChoice> StartWindowRenderer(int, char**) { return nullptr; }

std::unique_ptr<TRendererChoice> ChooseRenderer(int, char**) {
  std::unique_ptr<TRendererChoice> headless(new TRendererChoice(false));
  headless->headless_ = std::make_unique<TRendererChoice::THeadless>();
  // The renderer sits on the heap behind headless_, so the address registered here stays valid
  // when the returned pointer moves.
  SetRenderer(&headless->headless_->Renderer);
  return headless;
}

}  // namespace platform::forms
