// The sync key and sealing: making the key, its text form for a person to copy, the key
// file, each row's content as bytes, and sealing those bytes (XChaCha20-Poly1305, a random
// nonce, the row's global id as associated data) so that the server holds ciphertext only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

// Bytes of a key and of a global id.
constexpr size_t kSyncKeyBytes = 32;
constexpr size_t kGlobalIdBytes = 16;

// A new random key; empty when libsodium cannot start.
std::string sync_key_generate();
// The key as a person copies it: lower-case base32 (Crockford's alphabet) of the key and a
// 4-byte checksum, in dash-separated groups of five.
std::string sync_key_text(const std::string& key);
// The key from its text form; spaces, dashes and line breaks are ignored, letters may be
// of either case, and o/i/l are read as 0/1/1. None with `err` set ("...: a character is
// mistyped or missing") when the text is not a key or its checksum fails.
std::optional<std::string> sync_key_parse(std::string_view text, std::string* err);

// Reads the key file at `path`. None with `err` set when it is missing ("no sync key"),
// a link, another user's, readable by its group or others, or does not hold a key.
std::optional<std::string> sync_key_load(const std::string& path, std::string* err);
// Writes the key file at `path` (mode 0600, replaced whole through a new file beside it).
bool sync_key_save(const std::string& path, const std::string& key, std::string* err);

// `plain` sealed under `key` with `associated` bound to it: nonce followed by ciphertext.
std::string sync_seal(const std::string& key, std::string_view associated, std::string_view plain);
// The bytes sealed in `sealed`; none when they do not open under `key` with `associated`
// (another key, another id, or changed bytes).
std::optional<std::string> sync_open(const std::string& key, std::string_view associated, std::string_view sealed);

// A row's content as sealed: command, directory, host, user, shell, session, its seconds,
// its place within them (the order key), exit status and duration.
std::string sync_row_encode(const Entry& entry, int64_t order_in_second);
// The row from those bytes into `entry` (its ended_us and seq set so that the store gives
// it the same order key); false when the bytes are not such a row.
bool sync_row_decode(std::string_view bytes, Entry* entry);

// The associated data of the key's check value on the server.
constexpr std::string_view kKeyCheckContext = "tarvik sync key check";
