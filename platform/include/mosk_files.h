// Which files are the handset's own.
#pragma once

// Where sim/devroot shows the handset's writable layers of the /etc and /usr
// overlays, read-only: "<dir>/etc" and "<dir>/usr".
#define MOSK_HANDSET_LAYERS "/.handset-layers"

// 1 when path (absolute, in the handset's root) is the handset's own file or
// folder, one a firmware load or the handset made; 0 otherwise. On the
// handset every file is. In a device sandbox the root also shows the host's
// folders and the host's files below the /etc and /usr overlays: only the
// folders bound from the sandbox's state and what lies in the handset's
// layers of /etc and /usr count. A path with an empty, "." or ".." part is
// never the handset's.
int mosk_isHandsetFile(const char* path);

// 1 when path is absolute and normalised: no empty, "." or ".." part and no
// trailing "/" ("/" itself is); 0 otherwise (NULL too).
int mosk_isNormalPath(const char* path);
