// How the process's allocator treats large blocks. Call once at start, before any thread.
#pragma once

namespace quillmere {

// Blocks below 32 MiB come from the heap instead of fresh mappings, and up to 64 MiB of freed
// heap stays with the process. The periodic scan of a large library builds and frees tens of
// megabytes every 30 seconds; taken fresh from the system each time, every page of them costs
// a page fault, a fifth of that scan's time. A scan that builds a new cache still gives its
// memory back at once (malloc_trim), so only what an idle scan reuses stays resident.
void keepScanMemoryForReuse();

}  // namespace quillmere
