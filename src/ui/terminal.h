// The controlling terminal while the picker runs: the user's locale, curses on /dev/tty
// under the terminal's own type or a fallback, its modes (raw keys, Home and End as
// terminals send them, a short Escape), the keys as curses reads them (Alt+key as an Escape
// with the key behind it), and giving all of it back on every way out, a signal that ends
// the process included. It knows nothing of the picker: what a key means is keys.h's, what
// is drawn is draw.h's. The types it tries, tui_terminal_types, are declared in tui.h.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "text.h"

struct screen;  // curses' SCREEN

// The user's locale while the picker runs; the one before it afterwards.
class UserLocale {
public:
    UserLocale();
    ~UserLocale();
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;
    TextMode mode() const;

private:
    std::string saved_ = "C";
};

// A key as curses' reader returned it: `status` OK or KEY_CODE_YES, with its code.
struct CursesKey {
    int status = 0;
    uint32_t code = 0;
};

// Escape's code: alone, the Escape key; with a key behind it, Alt+that key.
constexpr uint32_t kKeyEscape = 27;

// What one read brought: no key (nothing waited, or the terminal failed), or a key; behind
// an Escape, the key that came right with it, in the same write, as Alt+key sends it.
struct KeyRead {
    std::optional<CursesKey> key;
    std::optional<CursesKey> behind;
};

// How many signals end the process giving the terminal back first (terminal.cpp names them).
constexpr size_t kEndingSignalCount = 12;

// Gives the terminal back on every way out of the picker.
class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal() { give_back(); }
    // Takes the screen and sets the picker's modes; false with `err` saying why when there
    // is no terminal or no type to draw it with.
    bool take(std::string* err);
    void give_back();
    // The next key; with `wait` false, no key when none is waiting.
    KeyRead read_key(bool wait);

private:
    void catch_signals();
    void release_signals();

    FILE* stream_ = nullptr;
    screen* screen_ = nullptr;
    // The actions from before curses set its own.
    struct sigaction before_[kEndingSignalCount] {};
    bool actions_saved_ = false;
};
