#include "ui/keys.h"

#include <cctype>
#include <cstdint>
#include <cwctype>
#include <string>
#include <utility>
#include <wchar.h>

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "ui/tui.h"

namespace {

constexpr uint32_t kKeyDelete = 127;
constexpr uint32_t kKeyEnter = 10;
constexpr uint32_t kKeyReturn = 13;

constexpr uint32_t ctrl(char letter) { return static_cast<uint32_t>(letter - 'A' + 1); }

// The keys typed with Ctrl, as the terminal sends them in raw mode.
constexpr struct {
    uint32_t code;
    PickerKey key;
} kControlKeys[] = {
    {ctrl('C'), PickerKey::kLeave},       {ctrl('G'), PickerKey::kLeave},      {ctrl('P'), PickerKey::kUp},
    {ctrl('N'), PickerKey::kDown},        {ctrl('A'), PickerKey::kHome},       {ctrl('E'), PickerKey::kEnd},
    {ctrl('U'), PickerKey::kClearQuery},  {ctrl('W'), PickerKey::kDeleteWord}, {ctrl('R'), PickerKey::kCycleScope},
    {ctrl('T'), PickerKey::kToggleUnique}, {ctrl('O'), PickerKey::kToggleOrder}, {ctrl('F'), PickerKey::kToggleMatch},
    {ctrl('D'), PickerKey::kDelete},
};

}  // namespace

std::optional<PickerInput> tui_key(int status, uint32_t key, TextMode mode, bool alt) {
    if (alt) {
        // Alt+Backspace, whichever code the terminal's backspace sends.
        bool backspace = (status == KEY_CODE_YES && key == KEY_BACKSPACE) ||
                         (status == OK && (key == kKeyDelete || key == ctrl('H')));
        if (backspace) return PickerInput{PickerKey::kDeleteWord, {}};
        return std::nullopt;
    }
    if (status == KEY_CODE_YES) {
        switch (key) {
        case KEY_UP: return PickerInput{PickerKey::kUp, {}};
        case KEY_DOWN: return PickerInput{PickerKey::kDown, {}};
        case KEY_PPAGE: return PickerInput{PickerKey::kPageUp, {}};
        case KEY_NPAGE: return PickerInput{PickerKey::kPageDown, {}};
        case KEY_LEFT: return PickerInput{PickerKey::kLeft, {}};
        case KEY_RIGHT: return PickerInput{PickerKey::kRight, {}};
        case KEY_HOME: return PickerInput{PickerKey::kHome, {}};
        case KEY_END: return PickerInput{PickerKey::kEnd, {}};
        case KEY_BACKSPACE: return PickerInput{PickerKey::kBackspace, {}};
        case KEY_ENTER: return PickerInput{PickerKey::kEnter, {}};
        default: return std::nullopt;
        }
    }
    if (status != OK) return std::nullopt;
    if (key == kKeyEscape) return PickerInput{PickerKey::kLeave, {}};
    if (key == kKeyDelete) return PickerInput{PickerKey::kBackspace, {}};
    if (key == kKeyEnter || key == kKeyReturn) return PickerInput{PickerKey::kEnter, {}};
    for (const auto& control : kControlKeys) {
        if (control.code == key) return PickerInput{control.key, {}};
    }
    bool printable = mode == TextMode::kUtf8 ? key >= 0x20 && iswprint(static_cast<wint_t>(key))
                                             : key < 0x80 && isprint(static_cast<int>(key));
    if (!printable) return std::nullopt;
    std::string text = text_from_code_point(key);
    if (text.empty()) return std::nullopt;
    return PickerInput{PickerKey::kInsert, std::move(text)};
}

std::optional<PickerInput> key_input(const KeyRead& read, TextMode mode) {
    std::optional<PickerInput> input;
    if (read.behind) input = tui_key(read.behind->status, read.behind->code, mode, true);
    if (!input && read.key) input = tui_key(read.key->status, read.key->code, mode);
    return input;
}
