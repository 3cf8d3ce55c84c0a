// The handset's current audio path: 0 handset, 1 headset, 2 speaker, 6 dock
// speaker, 7 BT headset. The path is kept for every process in
// "/var/tmp/audiopath" (8 bytes: magic "APTH", the path; mode 0644, never
// followed through a link), fresh at each boot, so it starts at the handset.
#pragma once

#include <stdint.h>

#define AUD_PATH_FILE "/var/tmp/audiopath"

enum AudioPath : int {
    AUD_HANDSET = 0,
    AUD_HEADSET = 1,
    AUD_SPEAKER = 2,
    AUD_DOCK_SPEAKER = 6,
    AUD_BT_HEADSET = 7,
};

// The kept path; AUD_HANDSET while none was set or the file cannot be read.
int AUD_getAudioPath(void);
// Keeps the path and asks the media server to switch to it (the path events
// 2 handset, 3 headset, 1 speaker, 4 dock speaker, 105 BT headset). 0 done;
// -1 for a path not in the list (nothing kept) or when the path could not be
// kept or the event not posted (logged).
int AUD_setAudioPath(int path);
// Tests point the path at another file (NULL restores the default): 0, or -1
// for a path that is not absolute.
int AUD_setAudioPathFile(const char* path);
