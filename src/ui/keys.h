// The picker's keys for what the terminal reads (terminal.h): the Ctrl keys as raw mode
// sends them, the function keys curses knows, Alt+Backspace, and characters typed,
// printable ones only. It knows nothing of what a key does (the controller's) nor of how
// the terminal is read. The mapping of one key, tui_key, is declared in tui.h.
#pragma once
#include <optional>

#include "text.h"
#include "ui/picker.h"
#include "ui/terminal.h"

// The picker's key for what one read brought: the Alt+key behind an Escape where the
// picker has it; otherwise the key read, so that an Escape with any other key behind it
// leaves as the Escape alone does. None for no key or one the picker ignores.
std::optional<PickerInput> key_input(const KeyRead& read, TextMode mode);
