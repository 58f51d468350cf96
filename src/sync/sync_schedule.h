// When a record starts a sync in the background: the stamp file sync.next in the state
// directory, whose modification time is when the next sync is due. A record looks at it
// and at the settings file with two stat calls and reads no settings: a change of the
// settings file after the stamp was written makes a sync due too, so that a new [sync]
// interval takes effect, and the sync that starts reads it.
#pragma once

// Sets the stamp after a sync (or an attempt): due after [sync] interval, or never
// without one (until the settings file changes).
void sync_schedule_next();
// Whether a sync is due now (there is a settings file, and the stamp says so).
bool sync_schedule_due();
// Replaces this detached process with `tarvik sync --background`; returns if exec fails.
void sync_schedule_start();
