// The sync key and sealing: making the key (its text form is key_text.h's), the key
// file, each row's content as bytes, and sealing those bytes (XChaCha20-Poly1305, a random
// nonce, the row's global id as associated data) so that the server holds ciphertext only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admission/key_text.h"
#include "store/store.h"

// Bytes of a global id (a key's are key_text.h's).
constexpr size_t kGlobalIdBytes = 16;

// A new random key; empty when libsodium cannot start.
std::string sync_key_generate();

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

// Bytes as lower-case hex, for the ids a message names.
std::string sync_hex(const std::string& bytes);
