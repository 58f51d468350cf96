// Finding the secrets that earlier versions stored: the rows of the history whose command
// holds one, each with its command as it may be shown, the secret parts masked. It only
// reads; the rows go through the store's one deletion.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "secrets.h"
#include "store/store.h"

// One row that holds a secret.
struct SecretRow {
    int64_t id = 0;
    std::string masked;  // the command with each secret as "****": never the secret itself
    std::string rule;    // the rule of the first secret in it
};

// Every row of `store` whose command `filter` finds a secret in (the built-in rules and the
// user's secret_patterns; a command the ignore list names holds none), oldest first.
// `progress` hears of the rows read out of the rows there are. False, with `err` set ("Secret
// scan failed: <engine message>"), when the rows cannot be read.
bool secrets_scan(const Store& store, SecretFilter& filter, std::vector<SecretRow>* rows, std::string* err,
                  const Progress& progress = {});
