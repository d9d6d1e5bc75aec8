// How the process's allocator treats large blocks. Call once at start, before any thread.
#pragma once

namespace quillmere {

// Large blocks come from the heap instead of fresh mappings, and freed heap is given back to
// the system only past 64 MiB. The periodic scan of a large library builds and frees tens of
// megabytes every 30 seconds; taken fresh from the system each time, every page of them cost
// a page fault, a tenth of the scan. A scan that builds a new cache still gives its memory
// back at once (malloc_trim), so only what an idle scan reuses stays resident.
void keepScanMemoryForReuse();

}  // namespace quillmere
