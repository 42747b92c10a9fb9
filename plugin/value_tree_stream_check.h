#pragma once

// The structure check that every state blob passes before JUCE's ValueTree
// reader sees it. JUCE's reader trusts the counts and sizes inside the stream:
// a corrupt one can make it loop for billions of iterations or ask for
// gigabytes, so a blob is first walked within its own bounds here.

#include <cstddef>

namespace trel::plugin
{

/// Walks JUCE's ValueTree binary stream format without trusting any count in it:
///   tree     = type name (zero-terminated, not empty), property count,
///              count x (name (zero-terminated, not empty), var), child count,
///              count x tree
///   var      = size (compressed int), then, when size > 0, a type byte and
///              size - 1 bytes of content whose length must fit the type
///   count    = compressed int: a byte n (0..4) and n little-endian bytes
/// Every count and size is checked against the bytes that remain, nesting (of
/// trees and of arrays inside vars) is limited to maxDepth, negative numbers and
/// unknown var types are refused. A stream that passes can be read by
/// juce::ValueTree::readFromStream in time and memory proportional to its size,
/// and reads back exactly the structure walked here. Bytes after the root tree
/// are allowed (JUCE's reader ignores them).
/// Nesting deeper than this (of trees, and of arrays inside vars) is refused.
inline constexpr int maxValueTreeStreamDepth = 64;

bool isWellFormedValueTreeStream (const void* data, size_t size) noexcept;

} // namespace trel::plugin
