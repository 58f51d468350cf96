// The server's side of sync as a database administrator makes it once: the role that owns
// it (one no user logs in as), the schema, tables, row-level policies and the functions
// through which a user's role reaches its own rows alone. This module holds that SQL and
// the names a client calls; it runs nothing itself.
#pragma once
#include <string>

// The server's schema version this program makes and understands (1: the tables a user's
// role made at its first sync, with unsealed deletions).
constexpr int kServerSchemaVersion = 2;
// The role that owns tarvik's objects on the server.
constexpr const char* kServerOwnerRole = "tarvik_owner";

// The administrator's SQL, one transaction that may run again: makes what is missing,
// replaces the functions, and moves the tables of version 1 aside (renamed *_v1).
std::string sync_setup_sql();
