// The DSP firmware model (dspfw_engine.h) hooked into the board's DSP core:
// it answers the mailbox, takes the egress frames and writes the ingress
// frames, plays the ring blocks, and gives tests and boardctl its taps,
// its knobs and its state. Every call takes the kernel's interrupt mask,
// which guards the engine as it guards the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dspfw_engine.h"

int dspFw_attach();  // on the attached DSP core; 0 or -errno
void dspFw_detach();

DspFwState dspFw_state();
std::string dspFw_stateText();
DspFwKnobs dspFw_knobs();
void dspFw_setKnobs(const DspFwKnobs& k);

// Taps by microphone or speaker bit (2, 4, 8, 16, 64); -EINVAL for another.
int dspFw_tapTone(uint16_t micBit, double hz, double amplitude);
int dspFw_tapSamples(uint16_t micBit, std::vector<int16_t> samples, bool loop);
int dspFw_tapOff(uint16_t micBit);
int dspFw_captureStart(uint16_t speakerBit, size_t samples);
bool dspFw_captureDone(uint16_t speakerBit);
std::vector<int16_t> dspFw_captureTake(uint16_t speakerBit);

// WAV files of 16-bit mono samples at 16 kHz. read: "" or the reason.
std::string dspFw_readWav(const std::string& path, std::vector<int16_t>& out);
bool dspFw_writeWav(const std::string& path, const std::vector<int16_t>& samples);

// boardctl dsp ARGS that are the model's ("" for any other).
std::string dspFw_command(const std::string& args);
