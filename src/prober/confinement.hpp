// What the prober may do once it parses untrusted media: read files, and nothing else it
// can be kept from. Each step that the kernel or the build does not offer is skipped; the
// others still apply.
#pragma once

namespace quillmere::prober {

// Caps the address space, dies with the process that started it, and, where the kernel has
// Landlock, allows reading files and listing folders and nothing else on the file system.
// Returns whether the Landlock ruleset is in force.
bool confine();

// Gives the next file this many CPU seconds past those used so far; a file that takes more
// ends the prober (SIGXCPU), which costs only that file.
void armCpuBudget(int seconds);

}  // namespace quillmere::prober
