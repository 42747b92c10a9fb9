#pragma once

// The editor's decisions that need neither JUCE nor a display: which view
// entry sizes the patch view, and the background colour a view asks for.

#include "kit/value.h"
#include "patch/patch_manifest.h"

#include <cstdint>
#include <optional>

namespace trel::plugin
{

/// The view entry an editor shows. Without a recorded size (both 0) it is a
/// copy of the manifest's default view; with one, the default view's entry
/// with its width and height replaced by the recorded ones, so a view that is
/// not resizable stays so (and keeps its other members) when an editor is
/// rebuilt or reopened at a recorded size. Without a default view the entry
/// holds only the recorded size. A width that reads as 0 becomes 500, a
/// height that reads as 0 becomes 400.
PatchManifest::View deriveEditorView (const PatchManifest&, int32_t savedWidth, int32_t savedHeight);

/// The colour of a view's "background" member as 32-bit ARGB: every
/// hexadecimal digit of the text, in order, shifted in four bits at a time
/// (other characters skipped; more than eight digits keep the last eight), so
/// "#ff102030" is opaque and six digits give a transparent colour. Nothing
/// when the member is absent, not a string or only white space.
std::optional<uint32_t> parseBackground (const kit::value::ValueView& background);

} // namespace trel::plugin
