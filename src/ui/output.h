// What tarvik writes on standard output and its messages on standard error: control bytes
// made visible on a terminal, write errors caught (the marks are text.h's). A pipe or a
// file gets every text byte for byte, as it is stored.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "text.h"

// How text reaches standard output: marked when it is a terminal, under the encoding of
// the user's locale; otherwise as it is.
class StdoutText {
public:
    StdoutText();
    StdoutText(bool terminal, TextMode mode) : terminal_(terminal), mode_(mode) {}
    std::string operator()(std::string_view text) const;
    // The same for each line of `text`, the line feeds between them kept.
    std::string by_line(std::string_view text) const;  // not "lines": curses defines that name
    // What stands for a value that is not known: "–", or "-" on a terminal whose locale
    // cannot show it.
    const char* unknown() const { return terminal_ && mode_ != TextMode::kUtf8 ? "-" : "\u2013"; }

private:
    bool terminal_;
    TextMode mode_;
};

// Writes a message on standard error, printf-style. On a terminal every line of it is
// marked (its line feeds kept), since a message carries text tarvik did not write (a path,
// a command, a server's words) and tarvik's own words hold no control bytes; a pipe or a
// file gets it as it is. The one way a command's message reaches standard error; only the
// progress lines, which draw with controls of their own, write there directly.
void print_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Called first: a standard stream that is closed gets /dev/null in its place, so that no
// file opened later takes its number and receives output meant for it; standard output's
// stand-in is read-only, so that every write to it still fails.
void output_guard_streams();

// Called last: flushes standard output and returns `status`, or 1 when the status was 0
// and a write failed, after one line on stderr ("tarvik: error writing standard output:
// No space left on device"). A reader that has gone away (EPIPE) is not reported.
int output_finish(int status);

// True once a write to standard output has failed: a long listing stops there.
bool output_failed();
