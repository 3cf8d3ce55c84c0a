// The RTP side of the DSP frame pumps' peers.
#pragma once

struct DspPumpPeers;

// Fills the members the RTP module answers: the media clock, the FIFO read,
// the stream's payload type, the open flags and the send path (written in
// place at the position each call gives back). Other members are left alone.
void rtpPumpPeers(DspPumpPeers* peers);
