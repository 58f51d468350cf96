// Shell integration: the hook scripts for bash, zsh and fish. Built on its own as well,
// so it uses nothing but the C library's string comparison and formatted printing.
#pragma once

// Prints the hook script for "bash", "zsh" or "fish" (exact, case-sensitive) on stdout,
// calling tarvik as `quoted_binary` (a path already quoted for that shell), and returns
// true; prints nothing and returns false for any other name.
bool hookweave_init(const char* shell, const char* quoted_binary);
