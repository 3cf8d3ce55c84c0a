// What the files of the audio module share among themselves.
#pragma once

#include <atomic>
#include <mutex>

// Guards the ring volumes and the tone-on state that ToneDone (main thread)
// and the ringer read beside the MT thread.
extern std::mutex gAudioLock;

// Custom-tone pacing: wakes the tone thread (audev). Tests may replace it.
extern void (*gAudioPacingWake)();
