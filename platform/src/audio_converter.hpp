// A sample-rate and format converter in the shape of the system's pull-model
// converter: the caller asks for output, and the converter pulls input through
// the caller's input procedure until the output is full or the procedure
// answers a non-zero status.
//
// Supported: packed float32 mono in, packed signed 16-bit or
// float32 mono out, any finite positive rates. Resampling is real (libsoxr,
// no dither, so results are deterministic) and keeps its filter state from
// call to call; it is never flushed, so a stream runs on without a break.
// The filter matches the 16-bit output (soxr's 16-bit quality); it holds back
// a constant delay (about 12 ms at 48 kHz, 77 ms at 8 kHz), never more.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/src/coreaudio.hpp"

namespace tesk::coreaudio {

struct AudioConverter;
using AudioConverterRef = AudioConverter*;

struct AudioStreamPacketDescription {
  std::int64_t mStartOffset;
  std::uint32_t mVariableFramesInPacket;
  std::uint32_t mDataByteSize;
};

constexpr OSStatus kAudioConverterErr_FormatNotSupported = OSStatus(four_cc("fmt?"));
constexpr OSStatus kAudioConverterErr_BadPropertySizeError = OSStatus(four_cc("!siz"));
constexpr OSStatus kAudioConverterErr_InvalidInputSize = OSStatus(four_cc("insz"));
constexpr OSStatus kAudioConverterErr_InvalidOutputSize = OSStatus(four_cc("otsz"));
constexpr OSStatus kAudioConverterErr_UnspecifiedError = OSStatus(four_cc("what"));
constexpr OSStatus kAudioConverterErr_RequiresPacketDescriptionsError = OSStatus(four_cc("!pkd"));
constexpr OSStatus kAudioConverterErr_InputSampleRateOutOfRange = OSStatus(four_cc("!isr"));
constexpr OSStatus kAudioConverterErr_OutputSampleRateOutOfRange = OSStatus(four_cc("!osr"));

// Asked for input: sets *io_number_data_packets to the packets handed over
// (0 with a non-zero status at the end of what it has) and points io_data's
// one buffer at them. The data must stay valid until the next call.
using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef converter,
                                                         std::uint32_t* io_number_data_packets,
                                                         AudioBufferList* io_data,
                                                         AudioStreamPacketDescription** out_packet_descriptions,
                                                         void* user_data);

OSStatus AudioConverterNew(const AudioStreamBasicDescription* source, const AudioStreamBasicDescription* destination,
                           AudioConverterRef* out_converter);
// Fills up to *io_output_packets packets into output's first buffer and sets
// *io_output_packets to the number written. A non-zero status of the input
// procedure ends the call with that status, after the output produced so far.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter, AudioConverterComplexInputDataProc input_proc,
                                         void* user_data, std::uint32_t* io_output_packets, AudioBufferList* output,
                                         AudioStreamPacketDescription* out_packet_descriptions);
OSStatus AudioConverterDispose(AudioConverterRef converter);

// Converters alive in this process (for leak checks in tests).
std::int64_t live_converters();

// Test support: a hook consulted by AudioConverterNew (stage 0) and
// AudioConverterFillComplexBuffer (stage 1); a non-zero answer fails the call
// with it. The simulated world installs one that reads its fault table.
using ConverterFaultHook = OSStatus (*)(int stage, void* context);
void install_converter_fault_hook(ConverterFaultHook hook, void* context);

}  // namespace tesk::coreaudio
