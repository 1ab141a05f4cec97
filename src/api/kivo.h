// kivo.h: the one include of a host program. It brings the whole public
// surface: the room object (KIVOCloud, its method list with one comment per
// method in kivo_cloud_methods.inc), the host's receivers
// (KIVOCloudDelegate, KIVOAudioFrameDelegate, KIVOVideoRenderDelegate), the
// records (KIVOParams, KIVOAudioFrame, KIVOLocalRecordingParams, ...), the
// process-wide settings (ZVLiveBase), the dispatch queues callbacks run on,
// and the Linux sound card.
//
// Threading: every room-object method may be called from any thread; state
// changes run on the object's engine queue and every host callback runs on
// the delegate queue the host sets (setDelegateQueue). A callback may call
// the room object again, and may destroy it (destroySharedIntance) and make
// the next one (sharedInstance) from the delegate queue's callbacks
// (onEnterRoom, onExitRoom, onStatistics, member events, ...). The PCM frame
// callbacks (onCapturedRawAudioFrame, onLocalProcessedAudioFrame,
// onRemoteUserAudioFrame, onMixedPlayAudioFrame) run on the audio engine's
// own threads: destroySharedIntance works there, but sharedInstance does not
// make a new object there: it logs "sharedInstance refused inside an audio
// frame callback" and returns an inert handle (every call logs "Calling
// method on destroyed KIVOCloud" and does nothing); make the next object
// from another thread.
// Calls that set state coalesce: a value setter or mute call made again
// while its task still waits replaces what that task runs, so a storm of
// calls queues one task. Work a destroyed object still had queued does not
// touch the next object's audio.
//
// ---- Reaching a room service ----
// The room object signs in to the room service the process-wide server
// environment names. For the local service (tools/room-service), take the
// first line it prints on start (a JSON object; the next line is
// "public key: ..."), and hand it over before the first enter:
//     kivo::api::ZVLiveBase::setGlobalEnv(jsonLine.c_str());  // 0 when taken
// ("default" selects the built-in environment again). Then
//     auto cloud = kivo::api::KIVOCloud::sharedInstance();
//     cloud->setDelegateQueue(kivo::platform::DispatchQueue::Create("Host"));
//     cloud->setDelegate(host);             // held weakly: keep `host` alive
//     auto p = std::make_shared<kivo::api::KIVOParams>();
//     p->sdkAppId = 1400000001; p->userId = "alice"; p->userSig = "...";
//     p->roomId = 4321;
//     cloud->enterRoom(p, 2);               // onEnterRoom(ms) or onEnterRoom(<0)
// A room service whose HTTPS side (speed test, reports) uses a private
// certificate authority: hand its PEM file over first,
//     kivo::api::ZVLiveBase::setTrustedCaFile("/path/ca.pem");  // 0 when taken
// (-1 unreadable, -2 no PEM certificate in it). The local service serves the
// speed test when started with --speed-test and then prints a third line,
// "ca file: PATH", the file to hand over here.
// The library keeps its files (tokens, logs) under $XDG_DATA_HOME (else
// ~/.local/share); set XDG_DATA_HOME before the first call to keep two
// processes apart. Two processes on one data folder both run: the event
// report's and the log's cache files belong to the process that opened them
// first, and the other keeps those in memory.
//
// ---- Enter scenes (enterRoom's `scene`) ----
// 0 video call, 1 live broadcast, 2 audio call, 3 voice chat room. Any
// other value is taken as 0. Scenes 1 and 3 start with the default audio
// quality, 0 and 2 with speech quality.
//
// ---- Local audio ----
// startLocalAudio(quality): 1 speech, 2 default, 3 music (the engine's
// encoder presets); other values keep the current quality, and the
// quality cannot change while the microphone runs. startLocalAudio() starts
// with the current quality. The microphone is published once the room is
// entered (an audience member, role 21, does not publish).
// Custom capture (enableCustomAudioCapture + sendCustomAudioData) takes the
// microphone's place while it is on, and gives the microphone back when
// switched off if startLocalAudio had started it.
//
// ---- The Linux sound card ----
// The process has one virtual sound card (kivo::platform::
// VirtualAudioHardware), 48 kHz. Its microphone plays a WAV file and its
// speaker writes one, chosen by the environment before the card is first
// used (the first room-object call that touches audio):
//     KIVO_MIC_WAV=/path/voice.wav       (any rate and channel count; read
//                                          once, converted to the card's rate)
//     KIVO_SPEAKER_WAV=/path/heard.wav   (16-bit, 48 kHz, written as played)
// Without them the microphone is silent and the speaker plays nowhere. The
// card's own calls (SetMicrophoneWav, SetMicrophoneGenerator, SetSpeakerWav,
// SetSpeakerNowhere) change the source or sink while running.
// setAudioRoute(route): 0 speakerphone, 1 earpiece (recorded for the reports;
// the virtual card has one output).
// Ear monitoring (enableAudioEarMonitoring) plays the microphone back only
// while the output is a headset, as on a phone; on the virtual card plug one
// in first:
//     kivo::platform::VirtualAudioSession::sharedInstance().PlugOutput(
//         kivo::platform::VirtualAudioSession::OutputKind::kWiredHeadset);
//
// ---- Audio processing (3A) ----
// Echo cancellation, noise suppression and gain control are on by default.
// Each has a switch through the experimental entry point, before or during
// a call ("enable" 1 on, 0 off):
//     cloud->callExperimentalAPI(R"({"api":"enableAudioAEC","params":{"enable":0}})");
//     ... "enableAudioANS" ..., ... "enableAudioAGC" ...
// callExperimentalAPIWithResult answers every request (0 when it ran, -1
// and the reason when refused); "sendJsonCMD" answers with the room
// service's reply.
//
// ---- PCM (KIVOAudioFrame) ----
// Interleaved signed 16-bit little-endian samples; `sampleRate` in Hz,
// `channels` 1 or 2; `data.size()` is a whole number of sample frames
// (2 x channels bytes each). Frames handed to the host are valid only during
// the callback. Frames the host sends (sendCustomAudioData,
// mixExternalAudioFrame) are copied before the call returns; 10 or 20 ms
// blocks suit the engine best.
//
// exitRoom stops the mixed-play frames (onMixedPlayAudioFrame): to receive
// them in a later call, set the audio frame receiver again after entering.
//
// ---- Video ----
// Views: a host view is a KIVOView
// (std::make_shared<KIVOView>(kivo::platform::CGRect{...}));
// startLocalPreview(front, view) draws the local picture into it,
// startRemoteView(userId, streamType, view) a remote one. Each view keeps
// the picture last drawn (layerContents(), writePNG()).
// Custom video: enableCustomVideoCapture(true), then sendCustomVideoData
// with KIVOVideoFrame records (pixel format 1 I420 or 5 NV12 with buffer
// type 2 and the bytes in `data`, or a pixel buffer); a frame is copied
// before the call returns.
// Frames without a view: setRemoteVideoRenderDelegate(userId, receiver,
// format, bufferType) names the receiver, and the user's video reaches it
// while a remote render of that user runs: start one with
// startRemoteView(userId, streamType, nullptr) (a null view draws nowhere
// but still decodes and delivers) and end it with stopRemoteView. The local
// picture reaches setLocalVideoRenderDelegate's receiver while a camera or
// custom capture runs.
//
// ---- Statistics: the loss figures (onStatistics, in percent) ----
// upLoss: the share of this client's packets the room service did not
// receive, as the service reports it with each heartbeat; 0 while nothing
// is published.
// downLoss: for the worst remote user, the share of that user's packets
// (audio and video together) sent in the last statistics period that did
// not arrive here. Every arrival counts, resent copies included: with
// resends the figure shows what they left missing, while packets rebuilt
// from redundancy (FEC) still count as lost, so with redundancy it shows
// the loss before repair.
// KIVORemoteStatistics::finalLoss: the larger of the user's video and audio
// loss as the network dealt it, before any repair (resends and
// redundancy): the gaps in the packet numbers counted over two seconds. It
// says how lossy the path is, not how much of the media was lost; the
// pictures shown and the audio block figures say that.
// A local stream a sub-room took over (createSubCloud) is reported by the
// room object that sends it: the main object lists its video with zero
// figures meanwhile, and gets the stream back when the sub-room leaves its
// room or is destroyed.
//
// ---- Local recording (startLocalRecording) ----
// KIVOLocalRecordingParams: filePath ending in "mp4" (any case), recordType
// 0 audio only, 1 video only, 2 audio and video (default; recorded as audio
// only when no picture source runs: no camera, no custom video, no screen
// captured by the app), interval: ms between onLocalRecording reports (-1 or
// 0: one report). onLocalRecordBegin(0, path) comes first, then progress,
// then onLocalRecordComplete: 0 and the path with a playable file; -1 no
// recording ran; -2 stopped because the encoded picture size changed; -3
// nothing was recorded (no path, no file).
// startAudioRecording (KIVOAudioRecordingParams): a WAV or AAC file chosen by
// its extension; recordingContent 0 everything heard and said, 1 only what
// is published, 2 only what is played.
//
// ---- Leaving and shutting down ----
// exitRoom leaves the room and stops what the room runs: local audio and
// video capture, custom capture, screen capture, remote renders, the audio
// file recording and statistics. onExitRoom(reason) follows once the
// microphone has stopped: 0 left, 1 kicked out, 2 room dismissed, negative:
// the enter failed with that code (the host was never in the room).
// A local recording is not stopped by exitRoom: call stopLocalRecording and
// wait for onLocalRecordComplete.
// A host shuts down in this order: exitRoom and wait for onExitRoom;
// setAudioFrameDelegate(nullptr); drop its own references to the room
// object; KIVOCloud::destroySharedIntance(); when it set KIVO_SPEAKER_WAV,
// VirtualAudioHardware::Instance().Close() to finish the file. After
// destroySharedIntance a room-object handle the host still holds is inert:
// calls log "Calling method on destroyed KIVOCloud", do nothing and return
// defaults. Managers taken from it (beauty, device, audio effects) are
// dropped before.
// The next sharedInstance() starts fresh: nothing the previous object's
// host set (setters, managers, experimental commands, its encoded-data
// listener) is in force any more, except what holds for the whole process:
// KIVOCloud's class methods (setNetEnv, the log settings), ZVLiveBase,
// setCustom3aImplement and the SEI payload type ("setSEIPayloadType").
// The library's own threads finish the release after that and may outlive
// main(); end the process with _exit (or return from main without running
// the library's statics' destructors early).
//
// ---- Accepted with no effect in this build ----
// Face shaping (setEyeScaleLevel, setFaceScaleLevel, setFaceVLevel,
// setChinLevel, setFaceShortLevel, setNoseSlimLevel), motion templates
// (selectMotionTmpl, setMotionMute), green screen (setGreenScreenFile),
// setSubStreamMixVolume, setAudioDeviceSwitchStrategy and enbaleTorch
// (returns true) change nothing.
#pragma once

#include "api/kivo_audio_effect_manager.h"
#include "api/kivo_beauty_manager.h"
#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_types.h"
#include "api/kivo_device_manager.h"
#include "api/kivo_records.h"
#include "api/kivo_video_frame.h"
#include "api/kivo_view.h"
#include "api/zv_live_base.h"
#include "audio/processing/audio_3a_interfaces.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/audio/virtual_audio_session.h"
#include "platform/dispatch_queue.h"
#include "video/codec/zv_codec_data_processing_callback.h"
