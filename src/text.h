// Text as a terminal meets it: how its bytes make up characters under the user's locale,
// and the visible marks that stand for control bytes and bytes of no character. Knows
// nothing of where the text goes (a terminal, the picker's screen, a message); the
// picker, standard output and the settings' messages all step and mark through here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How the bytes of a text make up characters: under a UTF-8 locale a well-formed UTF-8
// sequence is one character and any other byte is one on its own; otherwise every byte is.
enum class TextMode { kBytes, kUtf8 };

// Bytes of the character that starts at `at`; 0 at the end of `text`.
size_t text_char_length(std::string_view text, size_t at, TextMode mode);
// The code point of the character that starts at `at`: a byte below 0x80, or under kUtf8
// a well-formed sequence; -1 for a byte that is no character of its own.
int32_t text_code_point(std::string_view text, size_t at, TextMode mode);
// `code_point` in UTF-8; empty for a surrogate or a value beyond U+10FFFF.
std::string text_from_code_point(uint32_t code_point);

// The mark of one byte that is not shown as itself, as curses' unctrl spells it: ^X for a
// C0 control, ^? for DEL, M- before the mark of the low seven bits of a byte from 0x80.
std::string text_byte_mark(unsigned char byte);

// `text` with each control a terminal acts on (C0, tab and line feed too; DEL; C1, U+0080
// to U+009F) and each byte of no character replaced by the marks of its bytes: under kUtf8
// every other well-formed sequence stays as it is, under kBytes every byte from 0xa0.
std::string text_marked(std::string_view text, TextMode mode);
