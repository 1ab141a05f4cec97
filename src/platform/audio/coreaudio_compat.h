// The audio I/O unit interface the device layer programs against: the value
// types, constants and functions of the platform's output-unit API, served
// here by the virtual sound card (virtual_audio_hardware.h). Layouts match
// the platform's: AudioStreamBasicDescription is 40 bytes, AudioBuffer 16,
// and an AudioBufferList with n buffers takes 8 + 16·n bytes.
//
// Threading: creation, properties, initialise, start, stop and dispose may
// be called from any thread except a unit's own callback (stop and dispose
// from a callback fail with kAudioUnitErr_CannotDoInCurrentContext).
// AudioUnitRender is legal only inside the rendering unit's callback.
// AudioOutputUnitStop returns only after a running callback has returned.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef double Float64;
typedef uint32_t OSType;
typedef uint32_t AudioUnitPropertyID;
typedef uint32_t AudioUnitScope;
typedef uint32_t AudioUnitElement;
typedef uint32_t AudioUnitRenderActionFlags;
typedef uint32_t AudioFormatID;
typedef uint32_t AudioFormatFlags;

// Four-character codes as the platform writes them ('auou').
constexpr OSType KivoFourCC(const char (&c)[5]) {
  return (static_cast<OSType>(static_cast<unsigned char>(c[0])) << 24) |
         (static_cast<OSType>(static_cast<unsigned char>(c[1])) << 16) |
         (static_cast<OSType>(static_cast<unsigned char>(c[2])) << 8) |
         static_cast<OSType>(static_cast<unsigned char>(c[3]));
}

struct AudioComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
};

// Opaque handles. A component is a static description of a unit kind; an
// instance (unit) is created from it and released with Dispose.
typedef struct OpaqueAudioComponent* AudioComponent;
typedef struct OpaqueAudioComponentInstance* AudioComponentInstance;
typedef AudioComponentInstance AudioUnit;

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40, "stream description is 40 bytes");

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};
static_assert(sizeof(AudioBuffer) == 16, "buffer entry is 16 bytes");

struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];  // mNumberBuffers entries follow the 8-byte header
};
static_assert(offsetof(AudioBufferList, mBuffers) == 8, "buffer list header is 8 bytes");

// Only the fields this system fills: sample and host time (both valid).
struct AudioTimeStamp {
  Float64 mSampleTime;   // frames since the unit started (cycle × period)
  UInt64 mHostTime;      // the cycle's deadline, ns of CLOCK_MONOTONIC
  Float64 mRateScalar;   // 1.0
  UInt64 mWordClockTime; // 0
  UInt32 mFlags;
  UInt32 mReserved;
};

typedef OSStatus (*AURenderCallback)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                     UInt32 inNumberFrames, AudioBufferList* ioData);

struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

// Component kinds.
constexpr OSType kAudioUnitType_Output = KivoFourCC("auou");
constexpr OSType kAudioUnitSubType_VoiceProcessingIO = KivoFourCC("vpio");
constexpr OSType kAudioUnitSubType_RemoteIO = KivoFourCC("rioc");
constexpr OSType kAudioUnitManufacturer_System = KivoFourCC("appl");

// Properties.
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;           // UInt32
constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;                // AudioStreamBasicDescription
constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;          // AURenderCallbackStruct
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;   // AURenderCallbackStruct

// Scopes.
constexpr AudioUnitScope kAudioUnitScope_Global = 0;
constexpr AudioUnitScope kAudioUnitScope_Input = 1;
constexpr AudioUnitScope kAudioUnitScope_Output = 2;

// Formats.
constexpr AudioFormatID kAudioFormatLinearPCM = KivoFourCC("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 4;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 8;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 0x20;

// Time stamp flags.
constexpr UInt32 kAudioTimeStampSampleTimeValid = 1;
constexpr UInt32 kAudioTimeStampHostTimeValid = 2;

// Results.
constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_ParamError = -50;                          // bad parameter
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;            // bus disabled or unknown
constexpr OSStatus kAudioUnitErr_NoConnection = -10876;              // no callback, or no input
constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;

// A component matching `desc` after `inComponent` (null: from the first),
// or null. The only component is the I/O unit: type 'auou', subtype 'vpio'
// or 'rioc', manufacturer 'appl'. A null `desc` finds nothing.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* desc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
// Stops a started unit first; then the handle is gone.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
// ioDataSize: in, the room at outData; out, the bytes written.
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioOutputUnitStart(AudioUnit ci);
OSStatus AudioOutputUnitStop(AudioUnit ci);
// Copies the next inNumberFrames microphone frames into ioData's first
// buffer in the unit's capture format and sets its mDataByteSize.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData);
