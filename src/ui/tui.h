// The interactive picker on the controlling terminal: draws the controller's state with the
// wide-character curses in the user's locale, reads its keys, applies the effects they
// bring (the searches, a delete's erase), and hands the picked command back on standard
// output. This header is its face for the commands and the tests; within, the terminal is
// terminal.h's, the keys keys.h's, the drawing draw.h's, and the loop that applies the
// effects tui.cpp's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/picker.h"
#include "search/search.h"
#include "store/store.h"

// How the picker ended.
enum class PickerEnd {
    kPicked,      // the picked command is on stdout
    kLeft,        // Escape, Ctrl+C, Ctrl+G, or the terminal went away: nothing written
    kNoTerminal,  // no terminal could be set up: `err` says why
};

// Runs the picker with the request's query and filters (its limit is its own: a page at a
// time as the user scrolls) on the open store, which it only reads but for a delete
// (Ctrl+D, after a yes on the status line: Store::erase, waiting a second at most for
// the write lock); with no query given,
// the environment variable TARVIK_QUERY (the shell's edit line, from the hook) is the
// query. It draws on the controlling terminal under $TERM, or under
// xterm-256color, then vt100, when that type is not set or not known. kPicked after
// writing the picked command, with no newline, to stdout: exactly as stored, or marked
// when stdout is a terminal (output.h). A search that fails is shown on the status line;
// once the terminal is given back the last such message is in `err` (empty when every
// search worked). A signal that ends the process while the picker runs gives the terminal
// back first. A delete erases through the store with `purges`, the caller's.
PickerEnd tui_start(Store& store, const SearchRequest& request, const std::vector<ErasePurge>& purges,
                    std::string* err);

// The terminal types the picker tries, in order, for the value of TERM (null: unset).
std::vector<std::string> tui_terminal_types(const char* term);

// The text drawn for `text` in at most `width` cells. Under kUtf8 each character takes
// its display width (combining marks join the character before them); control characters
// and bytes that are no printable character become visible marks (^J, M-x), never cut in
// half, so the row never spills.
std::wstring tui_visible_text(std::string_view text, int width, TextMode mode);

// The picker's key for what the curses key reader returned (`status` OK or KEY_CODE_YES);
// none for a key the picker ignores. Under kBytes only printable ASCII is typed. `alt`: the
// key came right behind an Escape, as Alt+key does; none for an Alt+key the picker lacks.
std::optional<PickerInput> tui_key(int status, uint32_t key, TextMode mode, bool alt = false);
