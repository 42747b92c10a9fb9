#pragma once

// The engine of the built-in tape processor: GeneratedEngine (the generic
// engine over a generated processor class) bound to performer::Veltane, whose
// one instantiation engine/processor/generated_engine.cpp makes.

#include "engine/engine.h"
#include "engine/processor/generated_engine.h"
#include "engine/processor/veltane_processor.h"

namespace trel
{

extern template class GeneratedEngine<performer::Veltane>;

/// A handle holding one new engine of the built-in tape processor.
Engine createVeltaneEngine();

} // namespace trel
