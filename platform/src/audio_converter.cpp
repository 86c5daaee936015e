/*
 * Resamples mono float32 audio with soxr into float32 or 16-bit samples, pulling input through a
 * callback. A converter comes from AudioConverterNew, which checks both formats and rates, is then
 * filled from as often as needed, and ends in AudioConverterDispose. Between fills it keeps the
 * resampler's state and the input not yet taken, so consecutive fills form one stream. The fault
 * hook and the count of live converters are shared by the whole process; a converter itself has no
 * lock, so calls on the same one must not overlap.
 */
#include "platform/src/audio_converter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace tesk::coreaudio {

struct AudioConverter {
  // Owned by the converter: created in AudioConverterNew and deleted in AudioConverterDispose.
  soxr_t soxr = nullptr;
  bool output_float = false;
  // Input the resampler has not taken yet: kept for the next call, so that no
  // sample handed over by the input procedure is lost when the output fills.
  std::vector<float> pending;
  // Index of the first sample in pending that is not yet taken; once it reaches pending.size(),
  // the next round may ask for more input.
  std::size_t pending_at = 0;
};

namespace {

std::atomic<std::int64_t> alive{0};

// Guards the hook and its context as a pair, so that a hook is never called with another hook's
// context.
std::mutex hook_mutex;
ConverterFaultHook fault_hook = nullptr;
void* fault_context = nullptr;

// The hook runs with hook_mutex held. It must therefore not create or fill a converter or install
// a hook, as the mutex is not recursive; in return, a replaced hook is no longer running once the
// install returns.
OSStatus hooked(int stage) {
  std::lock_guard lock(hook_mutex);
  return fault_hook != nullptr ? fault_hook(stage, fault_context) : 0;
}

// Accepts one-channel linear PCM with one frame per packet, as float32 or signed 16-bit. The exact
// byte sizes rule out padding: 16-bit samples in 4-byte frames are refused. The value of is_float
// counts only when the answer is true.
bool packed_mono(const AudioStreamBasicDescription& f, bool& is_float) {
  if (f.mFormatID != kAudioFormatLinearPCM || f.mChannelsPerFrame != 1 || f.mFramesPerPacket != 1) return false;
  if ((f.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0 || (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0)
    return false;
  if ((f.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
    is_float = true;
    return f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 && f.mBytesPerPacket == 4;
  }
  is_float = false;
  return (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0 && f.mBitsPerChannel == 16 && f.mBytesPerFrame == 2 &&
         f.mBytesPerPacket == 2;
}

bool usable_rate(double rate) { return std::isfinite(rate) && rate > 0.0; }

}  // namespace

std::int64_t live_converters() { return alive.load(); }

void install_converter_fault_hook(ConverterFaultHook hook, void* context) {
  std::lock_guard lock(hook_mutex);
  fault_hook = hook;
  fault_context = context;
}

OSStatus AudioConverterNew(const AudioStreamBasicDescription* source, const AudioStreamBasicDescription* destination,
                           AudioConverterRef* out_converter) {
  if (source == nullptr || destination == nullptr || out_converter == nullptr)
    return kAudioConverterErr_UnspecifiedError;
  *out_converter = nullptr;
  // Asked after the out pointer is cleared, so a failure from the hook leaves the caller with a
  // null converter.
  if (OSStatus s = hooked(0); s != 0) return s;
  if (!usable_rate(source->mSampleRate)) return kAudioConverterErr_InputSampleRateOutOfRange;
  if (!usable_rate(destination->mSampleRate)) return kAudioConverterErr_OutputSampleRateOutOfRange;
  bool in_float = false;
  bool out_float = false;
  if (!packed_mono(*source, in_float) || !in_float || !packed_mono(*destination, out_float))
    return kAudioConverterErr_FormatNotSupported;

  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, out_float ? SOXR_FLOAT32_I : SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
  // The argument is the thread count: the resampling stays on the caller's thread.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  // Small transforms: the output follows the input in chunks of about 10 ms
  // rather than 30 ms ones, so blocks leave a cycle sooner.
  runtime.log2_min_dft_size = 7;
  // Both sizes are base-2 logarithms: 7 stands for 128 points, 8 for 256.
  runtime.log2_large_dft_size = 8;
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(source->mSampleRate, destination->mSampleRate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || soxr == nullptr) {
    if (soxr != nullptr) soxr_delete(soxr);
    return kAudioConverterErr_UnspecifiedError;
  }
  auto* converter = new AudioConverter;
  converter->soxr = soxr;
  converter->output_float = out_float;
  alive.fetch_add(1);
  *out_converter = converter;
  return 0;
}

OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter, AudioConverterComplexInputDataProc input_proc,
                                         void* user_data, std::uint32_t* io_output_packets, AudioBufferList* output,
                                         AudioStreamPacketDescription*) {
  if (converter == nullptr || input_proc == nullptr || io_output_packets == nullptr || output == nullptr ||
      output->mNumberBuffers < 1)
    return kAudioConverterErr_UnspecifiedError;
  // Bytes per output frame. A packet is one frame here, so packet counts serve as frame counts:
  // 480 packets of 16-bit output need 960 bytes.
  const std::size_t frame_bytes = converter->output_float ? 4 : 2;
  AudioBuffer& out = output->mBuffers[0];
  std::size_t want = *io_output_packets;
  if (out.mData == nullptr || std::size_t(out.mDataByteSize) < want * frame_bytes) {
    *io_output_packets = 0;
    return kAudioConverterErr_InvalidOutputSize;
  }
  *io_output_packets = 0;
  if (OSStatus s = hooked(1); s != 0) return s;

  auto* out_bytes = static_cast<unsigned char*>(out.mData);
  std::size_t produced = 0;
  // The first non-zero status of the input procedure. It stops further requests in this call only;
  // the next call asks the procedure again.
  OSStatus ended = 0;
  bool dry = false;  // the procedure handed over nothing, with no status
  // Each round first hands the resampler what is pending; only when nothing is
  // pending is the input procedure asked for more.
  while (produced < want) {
    if (converter->pending_at >= converter->pending.size() && ended == 0 && !dry) {
      converter->pending.clear();
      converter->pending_at = 0;
      std::uint32_t packets = 0;
      AudioBufferList in{};
      in.mNumberBuffers = 1;
      in.mBuffers[0] = AudioBuffer{1, 0, nullptr};
      OSStatus s = input_proc(converter, &packets, &in, nullptr, user_data);
      if (packets > 0 && in.mBuffers[0].mData != nullptr) {
        // Trusts the smaller of the packet count and the byte size: 512 packets with 1024 bytes
        // give 256 samples.
        std::size_t count = std::min<std::size_t>(packets, in.mBuffers[0].mDataByteSize / 4);
        converter->pending.resize(count);
        std::memcpy(converter->pending.data(), in.mBuffers[0].mData, count * 4);
      }
      // Noted after the samples are copied, so input that arrives together with a non-zero status
      // is still converted.
      if (s != 0) ended = s;
      if (packets == 0 && s == 0) dry = true;
    }
    std::size_t available = converter->pending.size() - converter->pending_at;
    static const float nothing = 0.0f;
    // A non-null input of length 0 takes what the resampler has ready; a null
    // one would flush it, which a running stream never does.
    const float* in_ptr = available > 0 ? converter->pending.data() + converter->pending_at : &nothing;
    std::size_t taken = 0;
    std::size_t made = 0;
    soxr_error_t error =
        soxr_process(converter->soxr, in_ptr, available, &taken, out_bytes + produced * frame_bytes, want - produced, &made);
    if (error != nullptr) {
      *io_output_packets = static_cast<std::uint32_t>(produced);
      return kAudioConverterErr_UnspecifiedError;
    }
    // The resampler may take only part of the input: with 512 samples pending and 300 taken, the
    // next round offers the remaining 212.
    converter->pending_at += taken;
    produced += made;
    // Leaves only after a round without input, so output that the resampler already had ready is
    // collected first.
    if (available == 0 && (ended != 0 || dry)) break;
    if (taken == 0 && made == 0 && available > 0) break;  // no progress possible; keep the rest pending
  }
  *io_output_packets = static_cast<std::uint32_t>(produced);
  // A status is reported only when the output fell short. If the output was filled, the call
  // answers 0 even though the procedure ended; a dry procedure also gives 0, with a smaller packet
  // count.
  if (produced < want && ended != 0) return ended;
  return 0;
}

// Drops pending input and the delayed tail inside the resampler without output.
OSStatus AudioConverterDispose(AudioConverterRef converter) {
  if (converter == nullptr) return kAudioConverterErr_UnspecifiedError;
  soxr_delete(converter->soxr);
  delete converter;
  alive.fetch_sub(1);
  return 0;
}

}  // namespace tesk::coreaudio
