// A terminal acts on control characters instead of showing them: an OSC sequence sets the
// window title or the clipboard, "\r\033[K" wipes what came before it on the line. So on a
// terminal no byte of a stored text reaches it as a control: it gets the marks the picker
// draws too (text.h). Anything else (a pipe, a file) gets the bytes.
#include "ui/output.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The encoding of the user's locale, read without changing the process's own locale.
TextMode user_text_mode() {
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user == static_cast<locale_t>(0)) return TextMode::kBytes;
    const char* codeset = nl_langinfo_l(CODESET, user);
    TextMode mode = codeset && strcmp(codeset, "UTF-8") == 0 ? TextMode::kUtf8 : TextMode::kBytes;
    freelocale(user);
    return mode;
}

// The cause of a failure that an earlier flush met, whose errno is gone: a pipe without a
// reader polls as an error; a zero-length write fails again on /dev/full or a descriptor
// not open for writing. 0 when neither tells.
int probe_stdout() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0) return EPIPE;
    if (write(STDOUT_FILENO, "", 0) < 0) return errno;
    return 0;
}

}  // namespace

StdoutText::StdoutText() : terminal_(isatty(STDOUT_FILENO) == 1), mode_(TextMode::kBytes) {
    if (terminal_) mode_ = user_text_mode();
}

std::string StdoutText::operator()(std::string_view text) const {
    return terminal_ ? text_marked(text, mode_) : std::string(text);
}

std::string StdoutText::by_line(std::string_view text) const {
    if (!terminal_) return std::string(text);
    std::string shown;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        shown += text_marked(text.substr(start, end - start), mode_);
        if (end < text.size()) shown += '\n';
        start = end + 1;
    }
    return shown;
}

void print_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int size = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    bool terminal = isatty(STDERR_FILENO) == 1;
    std::string shown = StdoutText(terminal, terminal ? user_text_mode() : TextMode::kBytes).by_line(text);
    fwrite(shown.data(), 1, shown.size(), stderr);
}

void output_guard_streams() {
    // Lowest first: open takes the lowest free number, which is then the stream's own.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

bool output_failed() { return ferror(stdout) != 0; }

int output_finish(int status) {
    errno = 0;
    bool flushed = fflush(stdout) == 0;
    int error = flushed ? 0 : errno;
    if (flushed && !ferror(stdout)) return status;
    if (error == 0) error = probe_stdout();
    int failed = status != 0 ? status : 1;
    // Like other tools at the head of a pipe, tarvik stops quietly when the reader is gone.
    if (error == EPIPE) return failed;
    if (error != 0) {
        fprintf(stderr, "tarvik: error writing standard output: %s\n", strerror(error));
    } else {
        fprintf(stderr, "tarvik: error writing standard output\n");
    }
    return failed;
}
