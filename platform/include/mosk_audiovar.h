// The audio variables: blocks of AUD_VAR_BYTES that one program fills for the
// media server to read, shared by every process of the handset in the file
// "/var/tmp/audiovars" (mode 0600, never followed through a link), read and
// written under flock, fresh at each boot. Variable 3 holds the stream
// parameters of the next egress open (audio event 34), filled by call control.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define AUD_VAR_FILE "/var/tmp/audiovars"

enum { AUD_VARS = 4, AUD_VAR_BYTES = 1980, AUD_VAR_EGRESS_OPEN = 3 };

// Copies the first `size` bytes of variable `index` into `place`. 0 read; -1 for a bad index
// or size, or while no program has set any variable (the place is then zeroed).
int getGAudioVarVal(uint32_t index, uint32_t size, void* place);
// Writes the first `size` bytes of variable `index` (the rest keeps its bytes). 0, or -1 for a
// bad index or size or when the file cannot be used (logged).
int setGAudioVarVal(uint32_t index, uint32_t size, const void* value);
// Tests point the variables at another file (NULL restores the default): 0, or -1 (EINVAL).
int AUD_setAudioVarFile(const char* path);
