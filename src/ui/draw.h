// Drawing the picker's state with the wide-character curses, on the screen the terminal
// (terminal.h) has taken: the rows, each command cut to its row with its matches marked,
// the help line, the status line (the selected row's details, the settings and the count,
// a question, a notice, a failed search's message) and the query with the cursor. A
// character takes its display width; control characters and bytes of no character become
// visible marks. It reads no key and runs no search. The text drawn for a text,
// tui_visible_text, is declared in tui.h.
#pragma once
#include "ui/picker_controller.h"

// Starts the colours where the terminal has them, the terminal's own where the picker sets
// none; whether it has them.
bool draw_start_colours();

// Draws the controller's state whole, after fitting its scroll to the rows the window has
// room for. `colours`: what draw_start_colours said.
void draw_picker(PickerController* controller, bool colours);
