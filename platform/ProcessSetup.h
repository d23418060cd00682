#pragma once
// Process-wide settings of a program that serves connections, made once at start before
// any other thread exists (the program block, the headless and benchmark hosts).
namespace ProcessSetup {

// Raises the soft descriptor limit to the hard one, as servers do: every held connection
// takes descriptors. Keeps the allocator to a few arenas: by default each thread that
// allocates may get an arena of its own, which stays (about 1.4 MB each) after a flood of
// connection threads has ended.
void ForServing();

// The arena bound ForServing sets.
constexpr int MallocArenas = 4;

}  // namespace ProcessSetup
