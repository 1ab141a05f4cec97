// Which threads may run the local stream's processing pass in line.
// A thread that hands processed capture to the local stream and is not the
// audio I/O thread (the 3A worker) marks itself once; the stream then mixes,
// encodes and sends each frame right there instead of waking its own thread
// for it. Unmarked threads (the audio I/O thread, which must never wait or
// send, the capture guard, a host's custom capture) keep handing the pass to
// "LocalAudioStreamThread".
#pragma once

namespace zvmorvik::audio {

// Marks the calling thread for the rest of its life.
void AllowInlineCapturePassOnThisThread();
bool InlineCapturePassAllowedOnThisThread();

}  // namespace zvmorvik::audio
