// When a record starts a sync in the background: the stamp file sync.next in the state
// directory, whose modification time is when the next sync is due. A record looks at it
// and at the settings file with two stat calls; only a settings file changed since the
// stamp was set is read, so that a new [sync] interval takes effect at once, and settings
// without an interval, a server or a key (before `tarvik sync init`) start no sync at all.
#pragma once

// The sync key's file in the data directory.
constexpr const char* kSyncKeyFileName = "sync.key";

// Sets the stamp after a sync (or an attempt): due after [sync] interval, or never
// without one (until the settings file changes).
void sync_schedule_next();
// Whether a sync is due now: there is a settings file, and the stamp says so, or the
// settings changed since it was set and sync_schedule_wanted().
bool sync_schedule_due();
// Whether the settings ask for syncs in the background: [sync] url and interval, and there
// is a key to sync with.
bool sync_schedule_wanted();
// Replaces this detached process with `tarvik sync --background`; returns if exec fails.
void sync_schedule_start();
